/*
 * These structs nest from a role down to one category, protocol or address, and they refer to each
 * other by name, not by pointer: a user policy names a policy, whose periods name the sets to
 * apply. The policy set therefore files each kind in its own table and resolves the names there.
 * Every scalar member has a default, so a field left unfilled has a known value. Each struct also
 * has operator==, which lets two readings be compared as whole values. Lists compare element by
 * element, so the same entries in another order count as different.
 */
#ifndef KXPOLICYRECORDS_H
#define KXPOLICYRECORDS_H

// Plain value records of one reading of the broker's policy model: the
// policy loader fills them, the live policy set builds its tables from them.
// Names carry the role prefix ("role-<id>**"). Lists keep append order.

#include <cstdint>
#include <vector>

#include "KxInetAddress.h"
#include "KxWString.h"

struct BlockingInfo_t {
  std::uint8_t blocking = 0;  // a KxPolicyDefs::KxBlockingMode
  std::uint8_t bandwidthBlocking = 0;  // the broker's block type, 0 to 3
  // When true, bandwidthBlockingValue is ignored and the matching global default is used, also cut
  // to its low 8 bits.
  bool useDefaultBandwidth = false;
  // A limit of 300 is held as 44 (300 - 256). It is read only for the network and protocol block
  // types; otherwise the response gets 0 for both limits.
  std::uint8_t bandwidthBlockingValue = 0;  // low 8 bits of the broker's limit
  bool operator==(const BlockingInfo_t&) const = default;
};

typedef std::vector<std::int16_t> FileTypeIdList_t;

struct CategoryBlocking_t {
  std::uint16_t categoryNumber = 0;
  bool blockKeywords = false;
  BlockingInfo_t blockingInfo;
  FileTypeIdList_t fileTypes;  // broker file-type numbers
  bool operator==(const CategoryBlocking_t&) const = default;
};
typedef std::vector<CategoryBlocking_t> CategoryBlockingList_t;

// The three flags are tested in the order alwaysBlock, neverBlock, yesListOnly, and the first one
// set decides. The categories are read only when all three are false.
struct CategorySet_t {
  KxWString name;
  bool alwaysBlock = false;
  bool neverBlock = false;
  bool yesListOnly = false;
  CategoryBlockingList_t categories;
  bool operator==(const CategorySet_t&) const = default;
};
typedef std::vector<CategorySet_t> CategorySetList_t;

struct ProtocolBlocking_t {
  std::int16_t protocolId = 0;
  bool log = false;
  BlockingInfo_t blockingInfo;
  bool operator==(const ProtocolBlocking_t&) const = default;
};
typedef std::vector<ProtocolBlocking_t> ProtocolBlockingList_t;

struct ProtocolSet_t {
  KxWString name;
  ProtocolBlockingList_t protocols;
  bool operator==(const ProtocolSet_t&) const = default;
};
typedef std::vector<ProtocolSet_t> ProtocolSetList_t;

// The broker's cloud-application action, untranslated: 0 permit, 1 block.
struct CloudApplicationBlockingInfo_t {
  // Declared because the constructor below would otherwise suppress it, and the records that hold
  // this type need to be default-constructed. The default action is 0, permit.
  CloudApplicationBlockingInfo_t() = default;
  explicit CloudApplicationBlockingInfo_t(std::uint8_t d) : disposition(d) {}
  std::uint8_t GetDisposition() const { return disposition; }
  std::uint8_t disposition = 0;
  bool operator==(const CloudApplicationBlockingInfo_t&) const = default;
};

struct CloudApplicationAppBlocking_t {
  KxWString name;
  std::int32_t id = 0;
  CloudApplicationBlockingInfo_t disposition;
  bool operator==(const CloudApplicationAppBlocking_t&) const = default;
};
typedef std::vector<CloudApplicationAppBlocking_t> CloudApplicationAppBlockingList_t;

struct CloudApplicationTypeBlocking_t {
  KxWString name;
  // Not used when the live set is built: types are entered there by name, whereas applications are
  // entered by id.
  std::int16_t id = 0;
  CloudApplicationBlockingInfo_t disposition;
  bool operator==(const CloudApplicationTypeBlocking_t&) const = default;
};
typedef std::vector<CloudApplicationTypeBlocking_t> CloudApplicationTypeBlockingList_t;

struct CloudApplicationRiskLevelBlocking_t {
  std::int16_t level = 0;  // Unknown 0, Low 1, Medium 2, High 3
  CloudApplicationBlockingInfo_t disposition;
  bool operator==(const CloudApplicationRiskLevelBlocking_t&) const = default;
};
typedef std::vector<CloudApplicationRiskLevelBlocking_t> CloudApplicationRiskLevelBlockingList_t;

struct CloudApplicationSet_t {
  KxWString name;
  CloudApplicationAppBlockingList_t apps;
  CloudApplicationTypeBlockingList_t appTypes;
  CloudApplicationRiskLevelBlockingList_t riskLevels;
  bool operator==(const CloudApplicationSet_t&) const = default;
};
typedef std::vector<CloudApplicationSet_t> CloudApplicationSetList_t;

typedef std::vector<KxWString> UrlList_t;

// Yes lists share one table with category sets, which are entered first within a role. A yes list
// whose name is already in that table is skipped.
struct YesList_t {
  KxWString name;
  UrlList_t urls;
  UrlList_t regexs;
  bool operator==(const YesList_t&) const = default;
};
typedef std::vector<YesList_t> YesListList_t;

struct TimeStruct_t {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  bool operator==(const TimeStruct_t&) const = default;
};

struct PolicyPeriod_t {
  KxWString categorySetName;  // a category set or a yes list
  KxWString protocolSetName;
  KxWString cloudApplicationSetName;
  // Monday to Friday is bits 1 to 5, 2 + 4 + 8 + 16 + 32 = 62; all seven days give 127.
  std::uint8_t days = 0;  // bit d: day d, Sunday 0
  TimeStruct_t startTime;
  TimeStruct_t endTime;
  bool operator==(const PolicyPeriod_t&) const = default;
};
typedef std::vector<PolicyPeriod_t> PolicyPeriodList_t;

struct Policy_t {
  KxWString name;
  PolicyPeriodList_t periods;
  bool operator==(const Policy_t&) const = default;
};
typedef std::vector<Policy_t> PolicyList_t;

struct UserPolicy_t {
  KxWString user;
  KxWString policy;
  // Compared with the role that the role agent reports for this user when the tables are built. If
  // they differ, the record is dropped with a warning. Group and domain records are checked the
  // same way.
  std::uint32_t roleId = 0;
  bool operator==(const UserPolicy_t&) const = default;
};
struct GroupPolicy_t {
  KxWString group;
  KxWString policy;
  std::uint32_t roleId = 0;
  bool operator==(const GroupPolicy_t&) const = default;
};
struct DomainPolicy_t {
  KxWString domain;
  KxWString policy;
  std::uint32_t roleId = 0;
  bool operator==(const DomainPolicy_t&) const = default;
};
// Equal low and high addresses mean one host and go to the address table; anything else is a range
// and goes to the network table.
struct IpPolicy_t {
  KxInetAddress lowAddress;
  KxInetAddress highAddress;
  KxWString policy;
  std::uint32_t roleId = 0;
  // Written out by hand so that addresses compare through KxInetAddress::Equal. A field added to
  // this struct must be added here too, unlike in the structs with a defaulted comparison.
  bool operator==(const IpPolicy_t& o) const {
    return KxInetAddress::Equal(lowAddress, o.lowAddress) && KxInetAddress::Equal(highAddress, o.highAddress) &&
           policy == o.policy && roleId == o.roleId;
  }
};
typedef std::vector<UserPolicy_t> UserPolicyList_t;
typedef std::vector<GroupPolicy_t> GroupPolicyList_t;
typedef std::vector<DomainPolicy_t> DomainPolicyList_t;
typedef std::vector<IpPolicy_t> IpPolicyList_t;

struct RolePolicyData_t {
  std::uint32_t roleId = 0;
  UserPolicyList_t userPolicies;
  GroupPolicyList_t groupPolicies;
  DomainPolicyList_t domainPolicies;
  IpPolicyList_t ipPolicies;
  PolicyList_t policies;
  CategorySetList_t categorySets;
  YesListList_t yesLists;
  ProtocolSetList_t protocolSets;
  CloudApplicationSetList_t cloudApplicationSets;
  bool operator==(const RolePolicyData_t&) const = default;
};
typedef std::vector<RolePolicyData_t> RolePolicyDataList_t;

struct SanctionedApp_t {
  KxWString name;
  KxWString id;
  // One selected application is enough to turn on the policy set's selected flag.
  bool selected = false;
  bool operator==(const SanctionedApp_t&) const = default;
};
typedef std::vector<SanctionedApp_t> SanctionedAppList_t;
// The same type as the list remembered for the cloud-application agent, so the two are compared
// directly. A mere change of order counts as a new list and is sent again.
typedef std::vector<KxWString> SanctionedAppDomainList_t;

// A setting the broker lacks keeps these values after a load: 0 and false,
// except the continue timeout, which keeps the policy set's own 60 s (0 would
// end every Continue at once).
struct GlobalPolicyData_t {
  bool useMoreRestrictiveBlocking = false;
  std::uint32_t timeout = 60;
  // Kept at full width here; a category that uses the default takes only the low 8 bits, so 260
  // becomes 4.
  std::int32_t defaultNetworkBandwidth = 0;
  std::int32_t defaultProtocolBandwidth = 0;
  bool sanctionedAppsForwardingEnabled = false;
  SanctionedAppList_t sanctionedApps;
  SanctionedAppDomainList_t sanctionedAppsDomainList;
  bool operator==(const GlobalPolicyData_t&) const = default;
};

#endif
