#ifndef KXINIPARAMETERS_H
#define KXINIPARAMETERS_H

#include <string>

#include "KxErrorCode.h"
#include "KxString.h"

// The messaging framework's settings as "kestrion.ini" gives them (section
// [CommFramework]); absent or unusable keys keep these defaults.
struct KxIniCommValues {
  unsigned short Port = 0;        // the framework's own port; 0 = its default
  unsigned MethodTimeout = 120;   // seconds a remote call waits for its reply
  unsigned RetryTimes = 3;        // sends of a remote call before it fails
  unsigned RetrySleepTime = 10;   // milliseconds between two sends
};

// Reader of the installation's shared identity file ("kestrion.ini"):
//
//   [PolicyServer]  Name, Port, WaitTimeMinutes (5), LocalServerIP, BrokerTrustFile
//   [CommFramework] Port, MethodTimeout (120), RetryTimes (3), RetrySleepTime (10),
//                   ListenAddress (127.0.0.1), KeyFile ("kestrion.key")
//   [CommPorts]     <service name> = port
//   [UID]           QRMServer, RuleDesk, DAS
//   [Status]        ReportFrequency (60), PidFilePath (the status pid files' folder)
//
// Every call reads the file afresh (a relative name follows the working
// directory). Numbers are decimal; a number that is not one, or is out of
// range (ports 1..65535), counts as absent and is reported through
// KxIniFile::WarnUnparsedValue. Thread-safe; the object holds
// only the file name.
class KxIniParameters {
 public:
  // Results besides 0.
  static constexpr KxErrorCode KX_INI_VALUE_MISSING = 0x31A10001;  // file or key absent, or empty
  static constexpr KxErrorCode KX_INI_VALUE_INVALID = 0x31A10002;  // present but unusable

  explicit KxIniParameters(const std::string& fileName = "kestrion.ini");

  const std::string& GetFileName() const { return m_fileName; }

  // The filtering service's unique id as stored (UTF-8); untouched on a miss.
  KxErrorCode GetQRMServerUID(std::string& uid) const;
  // The policy server's location "Name:Port" (an IPv6 literal name is put in
  // brackets), or just "Name" when no Port is given. Missing Name:
  // KX_INI_VALUE_MISSING; a Port that is not a port: KX_INI_VALUE_INVALID.
  // `location` is untouched on failure.
  KxErrorCode GetPolicyServerNameAndPort(KxString& location) const;
  // The policy server's port; untouched and non-zero when none is given.
  KxErrorCode GetPolicyServerPort(unsigned short& port) const;
  // Minutes to wait for the policy server; 5 unless the file says otherwise.
  // Always 0.
  KxErrorCode GetPolicyServerWaitTime(unsigned& minutes) const;
  // The PEM file of certificates the broker's own must chain to (the
  // broker's certificates or their CA); `path` untouched on a miss.
  KxErrorCode GetBrokerTrustFile(std::string& path) const;
  // Fills every field, from the file or the default. Always 0.
  KxErrorCode GetCommParameters(KxIniCommValues& values) const;
  // The port named for `serviceName` under [CommPorts]: 0 and `port` set
  // when named, else non-zero and `port` untouched.
  KxErrorCode GetCommunicationPort(const std::string& serviceName, unsigned short& port) const;
  // The address the framework's loopback port listens at.
  std::string GetCommListenAddress() const;
  // The file of the key framework peers share (relative names follow the
  // working directory).
  std::string GetCommKeyFile() const;
  // Seconds between status reports; 60 unless the file says otherwise.
  // Always 0.
  KxErrorCode GetStatusReportFrequency(unsigned& seconds) const;
  // The folder of the status pid files; `fallback` when the file names none.
  std::string GetStatusPidFilePath(const std::string& fallback) const;

 private:
  bool GetText(const char* section, const std::string& key, std::string& value) const;
  // `fallback` names the default in the warning for a value that does not parse.
  bool GetNumber(const char* section, const char* key, unsigned long max, unsigned long fallback,
                 unsigned long& value) const;
  KxErrorCode GetPort(const char* section, const std::string& key, unsigned short& port,
                      const char* fallback) const;

  std::string m_fileName;
};

#endif
