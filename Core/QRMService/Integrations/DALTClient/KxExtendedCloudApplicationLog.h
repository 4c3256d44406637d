#ifndef KXEXTENDEDCLOUDAPPLICATIONLOG_H
#define KXEXTENDEDCLOUDAPPLICATIONLOG_H

#include <cstdint>
#include <string>

#include "KxExtendedLog.h"

// The cloud application of a decision (type 8). Data: i32 application id,
// string name, i16 risk level, i16 type id, string type name.
class KxExtendedCloudApplicationLog : public KxExtendedLog {
 public:
  // Marker values of an application id (also a disposition's): not checked
  // against cloud applications, check skipped, checked without a match.
  static constexpr std::int32_t s_cloudAppNotChecked = -1;
  static constexpr std::int32_t s_cloudAppSkipped = -2;
  static constexpr std::int32_t s_cloudAppNotMatched = 0;

  // Application id s_cloudAppNotChecked, everything else empty.
  KxExtendedCloudApplicationLog() : KxExtendedLog(eCloudApp) {}
  // The fields given; the data stays empty until Encode.
  KxExtendedCloudApplicationLog(std::int32_t appId, const std::string& appName, std::int16_t riskLevel,
                                std::int16_t typeId, const std::string& typeName);
  // Decodes a record read as generic. Throws (a C string)
  // "Invalid KxExtendedCloudApplicationLog Record Type"
  // when its type is another.
  explicit KxExtendedCloudApplicationLog(const KxExtendedLog& source);
  ~KxExtendedCloudApplicationLog() override = default;
  KxExtendedCloudApplicationLog(const KxExtendedCloudApplicationLog&) = default;
  KxExtendedCloudApplicationLog& operator=(const KxExtendedCloudApplicationLog&) = default;

  // Data that ends early leaves the id s_cloudAppNotChecked and returns 0.
  int Decode() override;
  int Encode() override;

  std::int32_t m_appId = s_cloudAppNotChecked;
  std::string m_appName;
  std::int16_t m_riskLevel = 0;
  std::int16_t m_typeId = 0;
  std::string m_typeName;
};

#endif
