#include "KxExtendedCloudApplicationLog.h"

#include "KxBStream.h"
#include "KxLogString.h"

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
  const int result = DecodeWith([this](KxBStream& in) {
    in >> m_appId;
    KxLogString::Read(in, m_appName);
    in >> m_riskLevel >> m_typeId;
    KxLogString::Read(in, m_typeName);
  });
  if (result == 0) m_appId = s_cloudAppNotChecked;
  return result;
}

int KxExtendedCloudApplicationLog::Encode() {
  return EncodeWith([this](KxBStream& out) {
    out << m_appId;
    KxLogString::Write(out, m_appName);
    out << m_riskLevel << m_typeId;
    KxLogString::Write(out, m_typeName);
  });
}
