/*
 * Turns the text of an ini file into typed settings, going back to KxIniFile on each call and
 * keeping nothing but the file name. Lookups pass through GetText, which treats an empty value as
 * absent. GetNumber and GetPort build on it, parse with ParseUnsigned and warn about text that is
 * present but unusable. The public getters then either substitute a default or return an error
 * code and leave the caller's variable as it was.
 */
#include "KxIniParameters.h"


#include "KxIniFile.h"

#include <string>

namespace {

// Decimal digits only, no sign, within [0, max].
bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long& value) {
  // Ten characters hold 4294967295, the largest max passed in; with a 64-bit unsigned long even
  // 9999999999 can't wrap before the range check. Leading zeros count, so the eleven characters of
  // "00000000080" are refused.
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  value = v;
  return true;
}

}  // namespace

KxIniParameters::KxIniParameters(const std::string& fileName) : m_fileName(fileName) {}

bool KxIniParameters::GetText(const char* section, const std::string& key, std::string& value) const {
  std::string text;
  // `value` is assigned only on success, which keeps the output unchanged on a miss for getters
  // that pass it straight in, such as GetQRMServerUID.
  if (!KxIniFile::GetIniFileStringValue(m_fileName, section, key, text) || text.empty()) return false;
  value = text;
  return true;
}

bool KxIniParameters::GetNumber(const char* section, const char* key, unsigned long max, unsigned long fallback,
                                unsigned long& value) const {
  std::string text;
  if (!GetText(section, key, text)) return false;
  // An absent key has already returned, so the warning is only for text that is there but does not
  // parse.
  if (ParseUnsigned(text, max, value)) return true;
  KxIniFile::WarnUnparsedValue(m_fileName, section, key, text, std::to_string(fallback));
  return false;
}

KxErrorCode KxIniParameters::GetPort(const char* section, const std::string& key, unsigned short& port,
                                     const char* fallback) const {
  std::string text;
  if (!GetText(section, key, text)) return KX_INI_VALUE_MISSING;
  unsigned long v = 0;
  // "70000" fails on the maximum, while "0" parses and needs its own test.
  if (!ParseUnsigned(text, 65535, v) || v == 0) {
    KxIniFile::WarnUnparsedValue(m_fileName, section, key, text, fallback);
    return KX_INI_VALUE_INVALID;
  }
  port = static_cast<unsigned short>(v);
  return 0;
}

KxErrorCode KxIniParameters::GetQRMServerUID(std::string& uid) const {
  return GetText("UID", "QRMServer", uid) ? 0 : KX_INI_VALUE_MISSING;
}

KxErrorCode KxIniParameters::GetPolicyServerNameAndPort(KxString& location) const {
  std::string name;
  if (!GetText("PolicyServer", "Name", name)) return KX_INI_VALUE_MISSING;
  unsigned short port = 0;
  KxErrorCode rc = GetPort("PolicyServer", "Port", port, "(none: the policy server is not used)");
  // Only an unusable port ends the call; a missing one goes on and yields the bare name.
  if (rc == KX_INI_VALUE_INVALID) return rc;
  std::string text = name;
  if (rc == 0) {
    // Built piece by piece: GCC 12 warns falsely (-Wrestrict) at -O2 on
    // "literal" + a temporary and on assigning a literal.
    if (name.find(':') != std::string::npos && name.front() != '[') {
      text.clear();
      text.push_back('[');
      text += name;
      text += ']';
    }
    text += ':';
    text += std::to_string(port);
  }
  location = text;
  return 0;
}

KxErrorCode KxIniParameters::GetPolicyServerPort(unsigned short& port) const {
  // The warning names the incoming value of `port` as the default, so the caller must initialise
  // it first.
  return GetPort("PolicyServer", "Port", port, std::to_string(port).c_str());
}

KxErrorCode KxIniParameters::GetPolicyServerWaitTime(unsigned& minutes) const {
  unsigned long v = 0;
  // The 5 given to GetNumber only words the warning; the one after the colon is the value used, so
  // change both together.
  minutes = GetNumber("PolicyServer", "WaitTimeMinutes", 0xFFFFFFFFul, 5, v) ? static_cast<unsigned>(v) : 5;
  return 0;
}

KxErrorCode KxIniParameters::GetCommParameters(KxIniCommValues& values) const {
  // A fresh struct supplies the defaults, so nothing the caller left in `values` shows through.
  KxIniCommValues result;
  unsigned short port = 0;
  if (GetPort("CommFramework", "Port", port, "0 (the framework's own)") == 0) result.Port = port;
  unsigned long v = 0;
  if (GetNumber("CommFramework", "MethodTimeout", 0xFFFFFFFFul, result.MethodTimeout, v)) {
    result.MethodTimeout = static_cast<unsigned>(v);
  }
  if (GetNumber("CommFramework", "RetryTimes", 0xFFFFFFFFul, result.RetryTimes, v)) {
    result.RetryTimes = static_cast<unsigned>(v);
  }
  if (GetNumber("CommFramework", "RetrySleepTime", 0xFFFFFFFFul, result.RetrySleepTime, v)) {
    result.RetrySleepTime = static_cast<unsigned>(v);
  }
  values = result;
  return 0;
}

KxErrorCode KxIniParameters::GetCommunicationPort(const std::string& serviceName, unsigned short& port) const {
  if (serviceName.empty()) return KX_INI_VALUE_MISSING;
  return GetPort("CommPorts", serviceName, port, "(none: the framework picks one)");
}

std::string KxIniParameters::GetCommListenAddress() const {
  std::string value;
  return GetText("CommFramework", "ListenAddress", value) ? value : std::string("127.0.0.1");
}

std::string KxIniParameters::GetCommKeyFile() const {
  std::string value;
  return GetText("CommFramework", "KeyFile", value) ? value : std::string("kestrion.key");
}

KxErrorCode KxIniParameters::GetBrokerTrustFile(std::string& path) const {
  std::string value;
  if (!GetText("PolicyServer", "BrokerTrustFile", value)) return KX_INI_VALUE_MISSING;
  path = value;
  return 0;
}

KxErrorCode KxIniParameters::GetStatusReportFrequency(unsigned& seconds) const {
  unsigned long v = 0;
  seconds = GetNumber("Status", "ReportFrequency", 0xFFFFFFFFul, 60, v) ? static_cast<unsigned>(v) : 60;
  return 0;
}

std::string KxIniParameters::GetStatusPidFilePath(const std::string& fallback) const {
  std::string value;
  return GetText("Status", "PidFilePath", value) ? value : fallback;
}
