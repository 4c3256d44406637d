#ifndef KSTR_POLICYBROKER_MXE_IROLE_H
#define KSTR_POLICYBROKER_MXE_IROLE_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Collection.h"
#include "IClient.h"
#include "IFileType.h"
#include "ICatToRC.h"
#include "ICategory.h"
#include "ICategoryDisposition.h"
#include "ICategoryNotification.h"
#include "ICategorySet.h"
#include "ICustomizedIp.h"
#include "ICustomizedUrl.h"
#include "INamedObject.h"
#include "IPolicy.h"
#include "IProtocolDisposition.h"
#include "IProtocolSet.h"
#include "IPolicyException.h"
#include "IRiskClass.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// A role: an administrative scope with its own categories and policy data.
// The role id is GetID().Object(). Collections hold only this role's own
// objects, in creation order.
// The numbers of custom categories.
constexpr std::int32_t kFirstCustomCategoryID = 1899;
constexpr std::int32_t kLastCustomCategoryID = 65534;

// The lowest custom category number not in `taken` (sorted or not), or 0
// when every one is taken.
std::int32_t LowestFreeCustomCategoryID(const std::vector<std::int32_t>& taken);

class IRole : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kRoleType;

  virtual std::uint32_t GetPrecedence() const = 0;
  virtual void SetPrecedence(std::uint32_t precedence) = 0;
  // Sub-roles in creation order; the first is the super-administrator role.
  virtual CollectionPtr<IRole> GetSubRoles() const = 0;
  virtual CollectionPtr<ICategory> GetCategories() const = 0;
  virtual CollectionPtr<ICategorySet> GetCategorySets() const = 0;
  virtual refcnt_ptr<ICategorySetTemplate> GetCategorySetTemplate() const = 0;
  virtual CollectionPtr<IRiskClass> GetRiskClasses() const = 0;
  // Clients listed under this role (their managing role may be another).
  virtual CollectionPtr<INetwork> GetNetworks() const = 0;
  virtual CollectionPtr<IDirectoryObject> GetDirectoryObjects() const = 0;
  virtual CollectionPtr<IFileExtensionSet> GetFileExtensionSets() const = 0;
  virtual CollectionPtr<IPolicy> GetPolicies() const = 0;
  // Yes lists are ITargetCriterion objects of type kYesListType (IYesList.h).
  virtual CollectionPtr<ITargetCriterion> GetYesLists() const = 0;
  // Locks the role for this view's change list (a check-out for edit).
  virtual void GetLock() = 0;

  // The role's custom URL and address objects, and the texts of those filed
  // under `category`, in object order and stored order.
  virtual CollectionPtr<ICustomizedUrl> GetCustomizedUrls() const = 0;
  virtual CollectionPtr<ICustomizedIp> GetCustomizedIps() const = 0;
  virtual std::deque<std::string> GetCustomizedUrlsByCategory(const ICategory& category) const = 0;
  virtual std::deque<std::string> GetCustomizedIpsByCategory(const ICategory& category) const = 0;
  virtual refcnt_ptr<ICustomizedUrl> AddCustomizedUrl(const ICategory& category) = 0;
  virtual refcnt_ptr<ICustomizedIp> AddCustomizedIp(const ICategory& category) = 0;

  virtual refcnt_ptr<IRole> AddSubRole(const LocString& name) = 0;
  // `parent` may be null; extID is the category number (throws AddFailure
  // when the role already has it). extID 0 takes the lowest custom number
  // (kFirstCustomCategoryID to kLastCustomCategoryID) that no category of the
  // view carries; none left throws AddFailure with IsOutOfExternalIDs.
  virtual refcnt_ptr<ICategory> AddCategory(const ICategory* parent, const LocString& name, std::int32_t extID) = 0;
  virtual refcnt_ptr<ICategorySet> AddCategorySet(const LocString& name, ICategorySet::Mode mode) = 0;
  virtual refcnt_ptr<ICategorySetTemplate> AddCategorySetTemplate(const LocString& name) = 0;
  virtual refcnt_ptr<IRiskClass> AddRiskClass(const LocString& name, std::int32_t extID) = 0;

  virtual CollectionPtr<ICategoryDisposition> GetCategoryDispositions() const = 0;
  virtual refcnt_ptr<ICategoryDisposition> AddCategoryDisposition(const LocString& name,
                                                                  CategoryDisposition::Action action,
                                                                  bool blockKeywords,
                                                                  const BandwidthOptimization& bandwidth) = 0;
  // Own category-to-risk-class links, set and unset, in order.
  virtual CatToRCCollectionPtr GetCatToRCs() const = 0;
  // Removes this role's own link (IllegalOperation when it is not one).
  virtual void RemoveCatToRC(const ICatToRC& link) = 0;
  virtual CollectionPtr<IFileType> GetFileTypes() const = 0;
  // Own category notifications, in creation order.
  virtual CollectionPtr<ICategoryNotification> GetCategoryNotifications() const = 0;
  virtual refcnt_ptr<IFileType> AddFileType(const LocString& name, std::int32_t id,
                                            const std::vector<std::string>& extensions) = 0;

  // Sets the role's own link for the pair to set (member) or unset (not a
  // member), adding it when the role has none; checks the role out.
  virtual void SetCatToRC(const ICategory& category, const IRiskClass& riskClass) = 0;
  virtual void UnsetCatToRC(const ICategory& category, const IRiskClass& riskClass) = 0;

  // Own protocol groups, protocols, dispositions and sets, in creation order.
  virtual CollectionPtr<IProtocolGroup> GetProtocolGroups() const = 0;
  virtual CollectionPtr<IProtocol> GetProtocols() const = 0;
  virtual CollectionPtr<IProtocolDisposition> GetProtocolDispositions() const = 0;
  virtual CollectionPtr<IProtocolSet> GetProtocolSets() const = 0;
  // Null when the role has none.
  virtual refcnt_ptr<IProtocolSetTemplate> GetProtocolSetTemplate() const = 0;
  // extID is the group (protocol) number, kept as a signed 16-bit number
  // (IllegalOperation outside that range).
  virtual refcnt_ptr<IProtocolGroup> AddProtocolGroup(const LocString& name, std::int32_t extID) = 0;
  virtual refcnt_ptr<IProtocol> AddProtocol(const IProtocolGroup* group, const LocString& name,
                                            std::int32_t extID) = 0;
  virtual refcnt_ptr<IProtocolDisposition> AddProtocolDisposition(const LocString& name,
                                                                  ProtocolDisposition::Action action, bool log,
                                                                  const BandwidthOptimization& bandwidth) = 0;
  // This role's policy-exception rules, in order (a value read once).
  virtual PolicyExceptionRuleCollectionPtr GetPolicyExceptionRules() const = 0;
};

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
