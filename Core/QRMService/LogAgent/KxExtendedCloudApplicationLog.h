#ifndef KXEXTENDEDCLOUDAPPLICATIONLOG_H
#define KXEXTENDEDCLOUDAPPLICATIONLOG_H

#include <cstdint>

// Marker values of a disposition's cloud-application id.
class KxExtendedCloudApplicationLog {
 public:
  static constexpr std::int32_t s_cloudAppNotChecked = -1;  // evaluate cloud applications
  static constexpr std::int32_t s_cloudAppSkipped = -2;     // skip them
  static constexpr std::int32_t s_cloudAppNotMatched = 0;   // looked up, no application
};

#endif
