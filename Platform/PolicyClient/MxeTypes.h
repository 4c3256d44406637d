/*
 * Gives each kind of object in the model a fixed 16-bit number, which forms the type half of an
 * object ID: the tests compare it with m_Type and build IDs such as (kRoleType, 999999) from it.
 */
#ifndef KSTR_POLICYBROKER_MXE_MXETYPES_H
#define KSTR_POLICYBROKER_MXE_MXETYPES_H

#include <cstdint>

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// Broker type numbers of the web-filtering model.
enum TypeIDs : std::uint16_t {
  kWebFilteringType = 51,
  kRoleType = 52,
  kPolicyType = 53,
  kCategoryType = 54,
  kProtocolType = 55,
  kCategorySetType = 56,
  kCategorySetTemplateType = 57,
  kRiskClassType = 58,
  kFileTypeType = 59,
  kFileExtensionSetType = 60,
  // Write the number out for a new entry, as the run has gaps: without "= 62" this one would
  // become 61.
  kProtocolSetType = 62,
  kProtocolSetTemplateType = 63,
  kCategoryDispositionType = 65,
  kProtocolGroupType = 66,
  kNetworkType = 67,
  kDirectoryObjectType = 68,
  kKeywordType = 70,
  kRecategorizedUrlType = 71,
  kYesListType = 73,
  kCasbSetType = 74,
  kSettingType = 78,
  kCategoryNotificationType = 79,
  kPolicyExceptionType = 85,
  kReferrerUrlType = 86,
  kCustomizedUrlType = 89,
  kCustomizedIpType = 90,
  kApiCredentialType = 91,
  kSanctionedAppsSettingType = 92,
  kPolicyPeriodType = 93,
  kUnfilteredUrlType = 94,
  kLoggingDispositionType = 95,
  kProtocolDispositionType = 96,
  kProtocolNotificationType = 98,
};

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
