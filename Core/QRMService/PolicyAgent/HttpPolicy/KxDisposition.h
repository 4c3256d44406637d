#ifndef KXDISPOSITION_H
#define KXDISPOSITION_H

#include <cstdint>
#include <string>

#include "KxExtendedCloudApplicationLog.h"
#include "cKXCategory.h"

// The outcome of a filtering decision (the fields the service frame reads
// and writes). A new disposition blocks nothing and asks for cloud
// applications to be evaluated.
struct KxDisposition {
  bool m_blockRequest = false;
  std::uint32_t m_loggingDisposition = 0;
  cKXCategory m_blockCategory;
  std::string m_keyword;       // UTF-8
  std::string m_policyDetail;  // UTF-8
  std::string m_responseData;  // UTF-8: the redirection to the block page
  std::int32_t m_cloudAppId = KxExtendedCloudApplicationLog::s_cloudAppNotChecked;
  std::string m_cloudAppName;  // UTF-8
  std::int16_t m_cloudAppRiskLevel = 0;
  std::int16_t m_cloudAppTypeId = 0;
  std::string m_cloudAppTypeName;  // UTF-8
  bool m_cloudAppIsSanctionedApp = false;
};

#endif
