/*
 * Presents roles, category sets, set templates and risk classes as typed facades over property
 * nodes. A role keeps no fields of its own: its getters ask for the owned objects of one type, and
 * its adders fill a property bag and pass it to AddOwned, either directly or through the role
 * helper functions. Sets and templates share one group of entry functions for their category map.
 * New categories without a number get one from a search over the numbers in use in the view.
 */
#include "IRole.h"

#include <deque>
#include <string>
#include <vector>

#include "MxeHelpers.h"
#include "SaverObjectsImpl.h"
#include "ObjectFactory.h"
#include "ObjectImpl.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

namespace {

// The starting bag for named objects; callers put further properties in before AddOwned takes it.
PolicyDB::PropertyBag RoleNameBag(const LocString& name) {
  PolicyDB::PropertyBag props;
  props.Set("Name", LocToAny(name));
  return props;
}

// Refuses negative ids because the cast would turn them into large valid-looking ones: -1 would
// become 4294967295.
std::uint32_t ExtOf(std::int32_t ext) {
  if (ext < 0) throw IllegalOperation("negative external id");
  return static_cast<std::uint32_t>(ext);
}

class RoleImpl : public NamedImpl<IRole> {
 public:
  std::uint32_t GetPrecedence() const override { return UnitProp(*this, "Precedence"); }
  void SetPrecedence(std::uint32_t p) override { SetProp("Precedence", Any::FromUnit(p)); }
  CollectionPtr<IRole> GetSubRoles() const override { return Owned<IRole>(*this, kRoleType); }
  CollectionPtr<ICategory> GetCategories() const override { return Owned<ICategory>(*this, kCategoryType); }
  CollectionPtr<ICategorySet> GetCategorySets() const override {
    return Owned<ICategorySet>(*this, kCategorySetType);
  }
  // Null when the role has no template. AddCategorySetTemplate relies on that to refuse a second
  // one, which keeps "first" unambiguous.
  refcnt_ptr<ICategorySetTemplate> GetCategorySetTemplate() const override {
    return FirstOwned<ICategorySetTemplate>(*this, kCategorySetTemplateType);
  }
  CollectionPtr<IRiskClass> GetRiskClasses() const override { return Owned<IRiskClass>(*this, kRiskClassType); }
  CollectionPtr<INetwork> GetNetworks() const override { return Owned<INetwork>(*this, kNetworkType); }
  CollectionPtr<IDirectoryObject> GetDirectoryObjects() const override {
    return Owned<IDirectoryObject>(*this, kDirectoryObjectType);
  }
  CollectionPtr<IFileExtensionSet> GetFileExtensionSets() const override {
    return Owned<IFileExtensionSet>(*this, kFileExtensionSetType);
  }
  CollectionPtr<IPolicy> GetPolicies() const override { return Owned<IPolicy>(*this, kPolicyType); }
  CollectionPtr<ITargetCriterion> GetYesLists() const override {
    return Owned<ITargetCriterion>(*this, kYesListType);
  }
  void GetLock() override { Lock(); }

 private:
  // Joins the texts of all objects that point at the category, in collection order. Several
  // objects may share a category: two of them holding a, b and b, c give a, b, b, c, as duplicates
  // are kept. An empty result means either no such object or none with texts.
  template <class T>
  static std::deque<std::string> TextsByCategory(const CollectionPtr<T>& objects, const ICategory& category) {
    std::deque<std::string> texts;
    const IPersistentObject::ID want = category.GetID();
    for (typename Collection<T>::Iterator it = objects->GetIterator(); !it.AtEnd(); it.Next()) {
      refcnt_ptr<ICategory> c = it.Current()->GetCategory();
      // An object with no category is passed over before its id would be read. Categories are
      // matched by id, not by pointer.
      if (!c || !(c->GetID() == want)) continue;
      for (std::string& text : it.Current()->GetStringSequence()) texts.push_back(std::move(text));
    }
    return texts;
  }
  // The category is in the bag from the start, so the object is not created without one. It has no
  // texts yet; adding them is left to the caller.
  template <class T>
  refcnt_ptr<T> AddCustomized(const ICategory& category) {
    PolicyDB::PropertyBag props;
    props.Set("Category", RefTo(category));
    return AddOwned<T>(*this, 0, std::move(props));
  }
  // Picks the lowest custom number that no category in the whole view uses, not just in this role,
  // so two roles in one view do not get the same number. Nothing is reserved: the number counts as
  // taken only once a category carrying it shows up in the view.
  std::int32_t NewCustomCategoryID() const {
    // Runs for every category added: a walk of the view's ids, not of handles.
    std::vector<std::int32_t> taken;
    for (std::uint32_t ext : RequireView().ExternalIDs(kCategoryType)) taken.push_back(static_cast<std::int32_t>(ext));
    std::int32_t id = LowestFreeCustomCategoryID(taken);
    // 0 is the helper's sign for a full range. It must not reach AddCategory as an id, where 0
    // means "choose one".
    if (id == 0) throw IVersionedObject::AddFailure("no custom category number left", true, false);
    return id;
  }

 public:

  refcnt_ptr<IRole> AddSubRole(const LocString& name) override { return AddOwned<IRole>(*this, 0, RoleNameBag(name)); }
  CollectionPtr<ICustomizedUrl> GetCustomizedUrls() const override {
    return Owned<ICustomizedUrl>(*this, kCustomizedUrlType);
  }
  CollectionPtr<ICustomizedIp> GetCustomizedIps() const override {
    return Owned<ICustomizedIp>(*this, kCustomizedIpType);
  }
  std::deque<std::string> GetCustomizedUrlsByCategory(const ICategory& category) const override {
    return TextsByCategory(GetCustomizedUrls(), category);
  }
  std::deque<std::string> GetCustomizedIpsByCategory(const ICategory& category) const override {
    return TextsByCategory(GetCustomizedIps(), category);
  }
  refcnt_ptr<ICustomizedUrl> AddCustomizedUrl(const ICategory& category) override {
    return AddCustomized<ICustomizedUrl>(category);
  }
  refcnt_ptr<ICustomizedIp> AddCustomizedIp(const ICategory& category) override {
    return AddCustomized<ICustomizedIp>(category);
  }

  // An extID of 0 asks for a free custom number; any other value is used as given, apart from
  // ExtOf refusing negatives. Such a number may lie outside the custom range.
  refcnt_ptr<ICategory> AddCategory(const ICategory* parent, const LocString& name, std::int32_t extID) override {
    if (extID == 0) extID = NewCustomCategoryID();
    PolicyDB::PropertyBag props = RoleNameBag(name);
    refcnt_ptr<ICategory> c = AddOwned<ICategory>(*this, ExtOf(extID), std::move(props));
    // The parent is set on the finished object, not through the bag. With a null parent the step
    // is skipped and no parent is recorded.
    if (parent) c->SetParent(parent);
    return c;
  }
  refcnt_ptr<ICategorySet> AddCategorySet(const LocString& name, ICategorySet::Mode mode) override {
    PolicyDB::PropertyBag props = RoleNameBag(name);
    props.Set("Mode", Any::FromUnit(mode));
    return AddOwned<ICategorySet>(*this, 0, std::move(props));
  }
  refcnt_ptr<ICategorySetTemplate> AddCategorySetTemplate(const LocString& name) override {
    // Keeps a role to one template, so that GetCategorySetTemplate has a single answer. The old
    // one must be deleted before another can be added.
    if (GetCategorySetTemplate()) throw IllegalOperation("the role has a category-set template already");
    return AddOwned<ICategorySetTemplate>(*this, 0, RoleNameBag(name));
  }
  refcnt_ptr<IRiskClass> AddRiskClass(const LocString& name, std::int32_t extID) override {
    return AddOwned<IRiskClass>(*this, ExtOf(extID), RoleNameBag(name));
  }
  CollectionPtr<ICategoryDisposition> GetCategoryDispositions() const override {
    return RoleCategoryDispositions(*this);
  }
  refcnt_ptr<ICategoryDisposition> AddCategoryDisposition(const LocString& name, CategoryDisposition::Action action,
                                                          bool blockKeywords,
                                                          const BandwidthOptimization& bandwidth) override {
    return AddRoleCategoryDisposition(*this, name, action, blockKeywords, bandwidth);
  }
  CatToRCCollectionPtr GetCatToRCs() const override { return GetOwnCatToRCs(*this); }
  void RemoveCatToRC(const ICatToRC& link) override { RemoveRoleCatToRC(*this, link); }
  CollectionPtr<IFileType> GetFileTypes() const override { return RoleFileTypes(*this); }
  CollectionPtr<ICategoryNotification> GetCategoryNotifications() const override {
    return RoleCategoryNotifications(*this);
  }
  refcnt_ptr<IFileType> AddFileType(const LocString& name, std::int32_t id,
                                    const std::vector<std::string>& extensions) override {
    return AddRoleFileType(*this, name, id, extensions);
  }
  // Setting and unsetting share one function, and the last argument tells them apart.
  void SetCatToRC(const ICategory& category, const IRiskClass& riskClass) override {
    SetRoleCatToRC(*this, category, riskClass, true);
  }
  void UnsetCatToRC(const ICategory& category, const IRiskClass& riskClass) override {
    SetRoleCatToRC(*this, category, riskClass, false);
  }
  CollectionPtr<IProtocolGroup> GetProtocolGroups() const override {
    return Owned<IProtocolGroup>(*this, kProtocolGroupType);
  }
  CollectionPtr<IProtocol> GetProtocols() const override { return Owned<IProtocol>(*this, kProtocolType); }
  CollectionPtr<IProtocolDisposition> GetProtocolDispositions() const override {
    return RoleProtocolDispositions(*this);
  }
  CollectionPtr<IProtocolSet> GetProtocolSets() const override { return Owned<IProtocolSet>(*this, kProtocolSetType); }
  refcnt_ptr<IProtocolSetTemplate> GetProtocolSetTemplate() const override {
    return FirstOwned<IProtocolSetTemplate>(*this, kProtocolSetTemplateType);
  }
  // Although the parameter is called extID, the number ends up in the group's "GroupId" property
  // and the object's external id is 0. That is why ExtOf is not applied: negative numbers down to
  // -32768 are accepted here. AddProtocol treats its number the same way, under "ProtocolId".
  refcnt_ptr<IProtocolGroup> AddProtocolGroup(const LocString& name, std::int32_t extID) override {
    return AddRoleProtocolGroup(*this, name, extID);
  }
  refcnt_ptr<IProtocol> AddProtocol(const IProtocolGroup* group, const LocString& name, std::int32_t extID) override {
    return AddRoleProtocol(*this, group, name, extID);
  }
  refcnt_ptr<IProtocolDisposition> AddProtocolDisposition(const LocString& name, ProtocolDisposition::Action action,
                                                          bool log, const BandwidthOptimization& bandwidth) override {
    return AddRoleProtocolDisposition(*this, name, action, log, bandwidth);
  }
  PolicyExceptionRuleCollectionPtr GetPolicyExceptionRules() const override {
    return GetRolePolicyExceptionRules(*this);
  }
};

class CategorySetImpl : public NamedImpl<ICategorySet> {
 public:
  // BlockAll is the highest mode, so it is the limit passed to EnumProp: a stored 4 reads as
  // BlockAll, while 9 is logged and reads as Normal. A new mode added after BlockAll must replace
  // it here and in SetMode, or it would be read as Normal.
  Mode GetMode() const override { return static_cast<Mode>(EnumProp(*this, "Mode", BlockAll)); }
  void SetMode(Mode mode) override {
    // Stricter than the getter: a bad mode from a caller throws, whereas a bad stored one is
    // replaced by the default.
    if (mode < Normal || mode > BlockAll) throw IllegalOperation("unknown category-set mode");
    SetProp("Mode", Any::FromUnit(mode));
  }
  CategoryMap GetMap() const override { return OwnCategoryEntries(*this); }
  void AssignDisposition(const ICategory& category, const ICategoryDisposition& disposition) override {
    AssignCategoryEntry(*this, category, disposition);
  }
  void RemoveEntryFor(const ICategory& category) override { RemoveCategoryEntry(*this, category); }
};
class CategorySetTemplateImpl : public NamedImpl<ICategorySetTemplate> {
 public:
  CategoryMap GetMap() const override { return OwnCategoryEntries(*this); }
  // Entries carry no lock of their own here; every assignment is unlocked.
  void AssignDisposition(const ICategory& category, const ICategoryDisposition& disposition, std::uint32_t) override {
    AssignCategoryEntry(*this, category, disposition);
  }
  void RemoveEntryFor(const ICategory& category) override { RemoveCategoryEntry(*this, category); }
};
// Adds nothing to NamedImpl; the class exists so that the type number has a facade to register.
class RiskClassImpl : public NamedImpl<IRiskClass> {};

// These objects register during static initialisation. Code that runs in another source file's
// static initialisers can't count on the types being known yet.
ObjectFactory::Registrar s_role(kRoleType, &MakeFacade<RoleImpl>);
ObjectFactory::Registrar s_set(kCategorySetType, &MakeFacade<CategorySetImpl>);
ObjectFactory::Registrar s_tpl(kCategorySetTemplateType, &MakeFacade<CategorySetTemplateImpl>);
ObjectFactory::Registrar s_risk(kRiskClassType, &MakeFacade<RiskClassImpl>);

}  // namespace

// Marks the taken numbers in a table and returns the first unmarked one, so the cost grows with
// the list plus the range, and the order of the list doesn't matter. If the first, second and
// fourth numbers are taken, the third is returned. Duplicates just set the same flag again.
// Returns 0 when the range is full.
std::int32_t LowestFreeCustomCategoryID(const std::vector<std::int32_t>& taken) {
  // One flag for each number, with + 1 because both ends of the range count.
  std::vector<bool> used(kLastCustomCategoryID - kFirstCustomCategoryID + 1, false);
  for (std::int32_t id : taken) {
    // Ids outside the custom range are ignored; without the test they would index outside the
    // table.
    if (id >= kFirstCustomCategoryID && id <= kLastCustomCategoryID) used[id - kFirstCustomCategoryID] = true;
  }
  for (size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) return static_cast<std::int32_t>(kFirstCustomCategoryID + i);
  }
  return 0;
}

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr
