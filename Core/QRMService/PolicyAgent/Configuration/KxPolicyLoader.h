#ifndef KXPOLICYLOADER_H
#define KXPOLICYLOADER_H

#include <cstdint>

#include "ICasbSet.h"
#include "IProtocolSet.h"
#include "IRole.h"
#include "IView.h"
#include "IWebFiltering.h"
#include "KxLogger.h"
#include "KxPolicyDefs.h"
#include "KxPolicyRecords.h"
#include "WireTypes.h"

// Reads one broker view into the policy records: the global settings and,
// per role (the root role left out, view order), its assignments, policies
// and the sets they use, each set once per role and in its effective form.
// Names carry the role prefix. One loader per load, used by one thread that
// holds the broker agent's view lock; it catches nothing: broker failures,
// a setting of the wrong kind and an unresolvable range text end Load.
class KxPolicyLoader {
 public:
  typedef kstr::PolicyBroker::utf8_string utf8_string;
  typedef kstr::refcnt_ptr<const kstr::PolicyBroker::MXE::IRole> IRoleConstPtr;
  typedef kstr::refcnt_ptr<const kstr::PolicyBroker::MXE::IPolicyPeriod> IPolicyPeriodConstPtr;
  typedef kstr::refcnt_ptr<const kstr::PolicyBroker::MXE::ICategorySet> ICategorySetConstPtr;
  typedef kstr::refcnt_ptr<const kstr::PolicyBroker::MXE::IProtocolSet> IProtocolSetConstPtr;
  typedef kstr::refcnt_ptr<const kstr::PolicyBroker::MXE::ICasbSet> ICasbSetConstPtr;

  // Broker cloud-application action (0 permit, 1 block) to blocking mode.
  static const KxPolicyDefs::KxBlockingMode s_cloudAppBlockingMap[2];

  // `view` must not be null; throws kstr::InvalidState when it has no
  // web-filtering root.
  explicit KxPolicyLoader(const kstr::refcnt_ptr<const kstr::PolicyBroker::IView>& view);
  virtual ~KxPolicyLoader();
  KxPolicyLoader(const KxPolicyLoader&) = delete;
  KxPolicyLoader& operator=(const KxPolicyLoader&) = delete;

  // Fills the global record, then appends one record per role.
  void Load(RolePolicyDataList_t& rolesPolicyData, GlobalPolicyData_t& globalPolicyData) const;

  // "role-<id>**".
  static void CreateRolePrefix(std::uint32_t roleId, utf8_string& prefix);
  static utf8_string CreateRolePrefix(std::uint32_t roleId);
  // output = wide(prefix + input).
  static void AddRolePrefix(const utf8_string& input, const utf8_string& prefix, KxWString& output);

  struct IsCategorySetNameMatch {
    explicit IsCategorySetNameMatch(const KxWString& v) : value(v) {}
    bool operator()(const CategorySet_t& s) const { return s.name == value; }
    KxWString value;
  };
  struct IsProtocolSetNameMatch {
    explicit IsProtocolSetNameMatch(const KxWString& v) : value(v) {}
    bool operator()(const ProtocolSet_t& s) const { return s.name == value; }
    KxWString value;
  };
  struct IsCloudApplicationNameMatch {
    explicit IsCloudApplicationNameMatch(const KxWString& v) : value(v) {}
    bool operator()(const CloudApplicationSet_t& s) const { return s.name == value; }
    KxWString value;
  };

 private:
  utf8_string GetObjectName(const kstr::refcnt_ptr<const kstr::PolicyBroker::MXE::IPolicy>& policy) const;
  utf8_string GetObjectName(const ICategorySetConstPtr& set) const;
  utf8_string GetObjectName(const IProtocolSetConstPtr& set) const;

  void GetGlobalPolicyData(GlobalPolicyData_t& globalPolicyData) const;
  void LoadSanctionedAppData(GlobalPolicyData_t& globalPolicyData) const;
  void LoadRolePolicies(const IRoleConstPtr& pRole, RolePolicyData_t& roleData, const utf8_string& rolePrefix) const;
  void LoadPolicies(const IRoleConstPtr& pRole, PolicyList_t& policies, const utf8_string& rolePrefix) const;
  void LoadCategorySets(const IRoleConstPtr& pRole, CategorySetList_t& categorySets,
                        const utf8_string& rolePrefix) const;
  void LoadEffectiveCategorySet(const IRoleConstPtr& pRole, ICategorySetConstPtr pCategorySet,
                                CategorySet_t& categorySet) const;
  void LoadProtocolSets(const IRoleConstPtr& pRole, ProtocolSetList_t& protocolSets,
                        const utf8_string& rolePrefix) const;
  void LoadEffectiveProtocolSet(const IRoleConstPtr& pRole, IProtocolSetConstPtr pProtocolSet,
                                ProtocolSet_t& protocolSet) const;
  void LoadYesLists(const IRoleConstPtr& pRole, YesListList_t& yesLists, const utf8_string& rolePrefix) const;
  void LoadCloudApplicationSets(const IRoleConstPtr& role, CloudApplicationSetList_t& cloudApplicationSets,
                                const utf8_string& rolePrefix) const;
  void LoadCloudApplicationSet(ICasbSetConstPtr casbSet, CloudApplicationSet_t& cloudApplicationSet) const;
  void GetTargetCriterionName(IPolicyPeriodConstPtr& pPolicyPeriod, const utf8_string& rolePrefix,
                              KxWString& name) const;
  void GetTrafficCriterionName(IPolicyPeriodConstPtr& pPolicyPeriod, const utf8_string& rolePrefix,
                               KxWString& name) const;
  void GetCloudApplicationCriterionName(IPolicyPeriodConstPtr& pPolicyPeriod, const utf8_string& rolePrefix,
                                        KxWString& name) const;

  kstr::refcnt_ptr<const kstr::PolicyBroker::IView> m_pView;
  kstr::refcnt_ptr<const kstr::PolicyBroker::MXE::IWebFiltering> m_pWebFiltering;
  kstr::diag::KxLogger m_logger;
};

#endif
