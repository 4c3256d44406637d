#include "KxExtendedCloudApplicationLog.h"

#include "KxBStream.h"
#include "KxException.h"
#include "KxLogString.h"
#include "KxStringDevice.h"

KxExtendedCloudApplicationLog::KxExtendedCloudApplicationLog(std::int32_t appId, const std::string& appName,
                                                             std::int16_t riskLevel, std::int16_t typeId,
                                                             const std::string& typeName)
    : KxExtendedLog(eCloudApp),
      m_appId(appId),
      m_appName(appName),
      m_riskLevel(riskLevel),
      m_typeId(typeId),
      m_typeName(typeName) {}

KxExtendedCloudApplicationLog::KxExtendedCloudApplicationLog(const KxExtendedLog& source)
    : KxExtendedLog(eCloudApp) {
  ConvertFrom(source, "Invalid KxExtendedCloudApplicationLog Record Type");
  if (!m_theData.empty()) Decode();
}

int KxExtendedCloudApplicationLog::Decode() {
  KxStringDevice device(m_theData);
  KxBStream in(device);
  try {
    in >> m_appId;
    KxLogString::Read(in, m_appName);
    in >> m_riskLevel >> m_typeId;
    KxLogString::Read(in, m_typeName);
  } catch (const KxStreamException&) {
    m_appId = s_cloudAppNotChecked;
    return 0;
  }
  return 1;
}

int KxExtendedCloudApplicationLog::Encode() {
  std::string data;
  KxStringDevice device(data);
  KxBStream out(device);
  out << m_appId;
  KxLogString::Write(out, m_appName);
  out << m_riskLevel << m_typeId;
  KxLogString::Write(out, m_typeName);
  out.Flush();
  m_theData.swap(data);
  return 1;
}
