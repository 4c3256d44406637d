// Facades of role members (networks, directory objects), file types and
// extension sets, and the category-to-risk-class links kept in roles.
#include <map>
#include <utility>

#include "CatToRCImpl.h"
#include "ClearPassword.h"
#include "IClient.h"
#include "IFileType.h"
#include "IRole.h"
#include "MxeHelpers.h"
#include "SaverObjectsImpl.h"
#include "ObjectFactory.h"
#include "ObjectImpl.h"
#include "TestHookPoint.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

namespace {

// A snapshot of a client's rule settings: GetClientRule fills it from the properties, and later
// changes to the client do not show in it. The public fields are set after construction, before
// the object is handed out as a plain IClientRule.
class ClientRuleImpl : public RefCounted<ThreadSafeCount, IClientRule> {
 public:
  ClientRuleImpl(std::uint16_t quota, refcnt_ptr<IPolicy> policy) : m_quota(quota), m_policy(std::move(policy)) {}
  std::uint16_t GetQuotaTime() const override { return m_quota; }
  refcnt_ptr<IPolicy> GetPolicy() const override { return m_policy; }
  Password GetOverridePassword() const override { return m_password; }
  bool GetAccountOverride() const override { return m_accountOverride; }
  std::uint32_t GetAccountOverrideTimeout() const override { return m_accountTimeout; }

  Password m_password;
  bool m_accountOverride = false;
  std::uint32_t m_accountTimeout = 0;

 private:
  std::uint16_t m_quota;
  refcnt_ptr<IPolicy> m_policy;
};

// Property names shared by the readers in ClientImpl and the free setter functions further down; a
// rule is read back only if both sides use the same name.
const char* const kQuotaTime = "QuotaTime";
const char* const kRulePolicy = "RulePolicy";
const char* const kOverridePassword = "OverridePassword";
const char* const kAccountOverride = "AccountOverride";
const char* const kAccountOverrideTimeout = "AccountOverrideTimeout";
const char* const kPolicyExceptions = "PolicyExceptions";

// Common base of the network and directory object facades. The base class depends on I, so
// inherited members have to be reached through `this->`.
template <class I>
class ClientImpl : public ObjectImpl<I> {
 public:
  refcnt_ptr<IClientRule> GetClientRule() const override {
    test::FaultPoint("ReadMember");
    // A client has a rule as soon as one of these four properties exists, whatever its value: a
    // stored quota of 0 still gives a rule. The timeout is not tested because
    // SetClientRuleAccountOverride writes it together with the flag.
    if (!this->Prop(kQuotaTime) && !this->Prop(kRulePolicy) && !this->Prop(kOverridePassword) &&
        !this->Prop(kAccountOverride)) {
      return refcnt_ptr<IClientRule>();
    }
    IPersistentObjectPtr policy = RefProp(*this, kRulePolicy);
    refcnt_ptr<ClientRuleImpl> rule(new ClientRuleImpl(static_cast<std::uint16_t>(UnitProp(*this, kQuotaTime)),
                                                       policy ? policy->As<IPolicy>() : refcnt_ptr<IPolicy>()));
    // Without the property the rule keeps its default-constructed password.
    if (this->Prop(kOverridePassword)) rule->m_password = kstr::MakePassword(TextProp(*this, kOverridePassword));
    rule->m_accountOverride = BoolProp(*this, kAccountOverride);
    rule->m_accountTimeout = UnitProp(*this, kAccountOverrideTimeout);
    return rule;
  }
  CollectionPtr<IPolicyException> GetPolicyExceptions() const override {
    test::FaultPoint("ReadMember");
    // The lambda below holds the view through a counted pointer, so the collection can still look
    // up objects after this facade is gone. The references are copied now, but the objects are
    // looked up only when the lambda runs.
    refcnt_ptr<const ViewImpl> view(&this->RequireView(), true);
    std::vector<Any::Ref_t> refs;
    if (const Any* v = this->Prop(kPolicyExceptions)) refs = v->GetRefList();
    return CollectionPtr<IPolicyException>(new Collection<IPolicyException>([view, refs] {
      std::vector<IPersistentObjectPtr> out;
      for (const Any::Ref_t& r : refs) {
        // References the view cannot resolve are skipped, so the collection can be shorter than
        // the stored list.
        if (IPersistentObjectPtr p = view->Find(r.type_id, r.object_id)) out.push_back(p);
      }
      return out;
    }));
  }
  bool IsForPolicy() const override {
    test::FaultPoint("ReadMember");
    // The last argument is the value for a client that has no such property.
    return BoolProp(*this, "ForPolicy", true);
  }
  void SetForPolicy(bool forPolicy) override { this->SetProp("ForPolicy", Any::FromBool(forPolicy)); }
  refcnt_ptr<IRole> GetManagingRole() const override {
    IPersistentObjectPtr p = RefProp(*this, "ManagingRole");
    return p ? p->As<IRole>() : refcnt_ptr<IRole>();
  }
  void SetManagingRole(const IRole* role) override {
    if (role) {
      this->SetProp("ManagingRole", RefTo(*role));
      return;
    }
    // Erase works on the bag itself and bypasses SetProp, hence the explicit Touch first.
    this->Touch();
    this->m_state.props.Erase("ManagingRole");
  }
};

class NetworkImpl : public ClientImpl<INetwork> {
 public:
  IPRange GetRange() const override { return IPRange(TextProp(*this, "First"), TextProp(*this, "Last")); }
  void SetRange(const IPRange& range) override {
    // The two ends are separate text properties and GetRange reads both, so they have to be
    // written as a pair.
    SetProp("First", Any::FromText(range.GetFirst()));
    SetProp("Last", Any::FromText(range.GetLast()));
  }
};

class DirectoryObjectImpl : public ClientImpl<IDirectoryObject> {
 public:
  AccountType GetAccount() const override { return static_cast<AccountType>(UnitProp(*this, "Account")); }
  std::string GetPath() const override { return TextProp(*this, "Path"); }
};

class FileTypeImpl : public NamedImpl<IFileType> {
 public:
  std::vector<std::string> GetExtensions() const override { return TextListProp(*this, "Extensions"); }
  void SetExtensions(const std::vector<std::string>& extensions) override {
    SetProp("Extensions", Any::FromTextList(extensions));
  }
};

class FileExtensionSetImpl : public ObjectImpl<IFileExtensionSet> {
 public:
  refcnt_ptr<IFileType> GetFileType() const override {
    test::FaultPoint("ReadMember");
    IPersistentObjectPtr p = RefProp(*this, "FileType");
    return p ? p->As<IFileType>() : refcnt_ptr<IFileType>();
  }
  ListCollectionPtr<Extension> GetExtensionCollection() const override {
    std::vector<Extension> out;
    // A set without the property gives an empty collection, not null.
    if (const Any* v = Prop("Extensions")) {
      for (const std::string& e : v->GetTextList()) out.emplace_back(e);
    }
    return ListCollectionPtr<Extension>(new ListCollection<Extension>(std::move(out)));
  }
  void SetExtensions(const std::vector<std::string>& extensions) override {
    SetProp("Extensions", Any::FromTextList(extensions));
  }
};

// One link as it was read from a role. It holds its owner by counted pointer and remembers its
// list position, which RemoveRoleCatToRC uses to check the link and find it again.
class CatToRCImpl : public RefCounted<ThreadSafeCount, ICatToRC> {
 public:
  CatToRCImpl(refcnt_ptr<ICategory> c, refcnt_ptr<IRiskClass> r, bool set, refcnt_ptr<IRole> owner, std::size_t index)
      : m_category(std::move(c)), m_riskClass(std::move(r)), m_set(set), m_owner(std::move(owner)), m_index(index) {}
  refcnt_ptr<IRole> GetOwner() const override { return m_owner; }
  std::size_t Index() const { return m_index; }
  refcnt_ptr<IRiskClass> GetRiskClass() const override { return m_riskClass; }
  refcnt_ptr<ICategory> GetCategory() const override { return m_category; }
  bool IsSet() const override { return m_set; }

 private:
  refcnt_ptr<ICategory> m_category;
  refcnt_ptr<IRiskClass> m_riskClass;
  bool m_set;
  refcnt_ptr<IRole> m_owner;
  std::size_t m_index;  // position in the owner's stored lists when read
};

// A role's links are three parallel lists, where entry i of each list together makes link i.
// Categories [A, B], classes [X, Y] and flags [true, false] mean that A-X is set and B-Y is not.
// Code that adds or removes an entry must do so at the same position in all three.
const char* const kLinkCategories = "CatToRCCategories";
const char* const kLinkClasses = "CatToRCClasses";
const char* const kLinkSet = "CatToRCSet";

// The getter comes in as a member pointer, so one template serves reference and flag lists. The
// result is a copy, empty if the property is missing; callers edit it and store it back with
// SetProp.
template <class T>
std::vector<T> ListProp(const ObjectNode& node, const char* name, const std::vector<T>& (Any::*get)() const) {
  const Any* v = node.Prop(name);
  return v ? (v->*get)() : std::vector<T>();
}

// The role's own links; links whose category or class is gone are skipped.
std::vector<refcnt_ptr<ICatToRC>> OwnLinks(const IRole& role) {
  const ObjectNode& node = NodeOf(role);
  std::vector<Any::Ref_t> cats = ListProp(node, kLinkCategories, &Any::GetRefList);
  std::vector<Any::Ref_t> classes = ListProp(node, kLinkClasses, &Any::GetRefList);
  std::vector<bool> set = ListProp(node, kLinkSet, &Any::GetBoolList);
  std::vector<refcnt_ptr<ICatToRC>> out;
  // Stops at the shortest list, so lists of unequal length are never read past their end.
  for (std::size_t i = 0; i < cats.size() && i < classes.size() && i < set.size(); ++i) {
    IPersistentObjectPtr c = node.RequireView().Find(cats[i].type_id, cats[i].object_id);
    IPersistentObjectPtr r = node.RequireView().Find(classes[i].type_id, classes[i].object_id);
    if (!c || !r) continue;
    // The index passed on is the stored position i, not the position in `out`: if link 0 is
    // skipped, the first link returned carries index 1. The cast is needed because a link holds
    // its owner as a non-const role.
    out.emplace_back(new CatToRCImpl(c->As<ICategory>(), r->As<IRiskClass>(), set[i],
                                     refcnt_ptr<IRole>(const_cast<IRole*>(&role), true), i));
  }
  return out;
}

ObjectFactory::Registrar s_network(kNetworkType, &MakeFacade<NetworkImpl>);
ObjectFactory::Registrar s_dirObject(kDirectoryObjectType, &MakeFacade<DirectoryObjectImpl>);
ObjectFactory::Registrar s_fileType(kFileTypeType, &MakeFacade<FileTypeImpl>);
ObjectFactory::Registrar s_extSet(kFileExtensionSetType, &MakeFacade<FileExtensionSetImpl>);

}  // namespace

// Storing the quota is enough to make GetClientRule return a rule, even when the quota is 0.
void SetClientRule(IClient& client, std::uint16_t quotaMinutes) {
  NodeOf(client).SetProp(kQuotaTime, Any::FromUnit(quotaMinutes));
}

void SetClientRulePolicy(IClient& client, const IPolicy* policy) {
  ObjectNode& node = NodeOf(client);
  if (policy) {
    node.SetProp(kRulePolicy, RefTo(*policy));
  } else {
    // Null takes away the policy alone; the client keeps its rule if a quota, password or account
    // override is still stored.
    node.Touch();
    node.State().props.Erase(kRulePolicy);
  }
}

void SetClientRuleOverridePassword(IClient& client, const Password& password) {
  PolicyDB::ClearPassword clear(password);
  // The text is built from pointer and length, so it does not depend on a terminating zero.
  // GetClientRule turns it back into a Password.
  NodeOf(client).SetProp(kOverridePassword,
                         Any::FromText(std::string(reinterpret_cast<const char*>(clear.data()), clear.size())));
}

void SetClientRuleAccountOverride(IClient& client, bool on, std::uint32_t timeoutSeconds) {
  ObjectNode& node = NodeOf(client);
  // The flag is stored even when `on` is false, and its presence alone makes GetClientRule return
  // a rule.
  node.SetProp(kAccountOverride, Any::FromBool(on));
  node.SetProp(kAccountOverrideTimeout, Any::FromUnit(timeoutSeconds));
}

// Appends to a copy of the list and stores it back. There is no search for an equal reference, so
// assigning the same exception twice lists it twice.
void AssignPolicyException(IClient& client, const IPolicyException& exception) {
  ObjectNode& node = NodeOf(client);
  std::vector<Any::Ref_t> refs = ListProp(node, kPolicyExceptions, &Any::GetRefList);
  refs.push_back(RefTo(exception).GetRef());
  node.SetProp(kPolicyExceptions, Any::FromRefList(std::move(refs)));
}

// The properties are filled in before the object is added, so it enters the view complete. The
// role is both its owner and its managing role; SetManagingRole can later change the second
// without touching the first.
refcnt_ptr<INetwork> AddNetwork(IRole& role, const IPRange& range) {
  PolicyDB::PropertyBag props;
  props.Set("First", Any::FromText(range.GetFirst()));
  props.Set("Last", Any::FromText(range.GetLast()));
  props.Set("ManagingRole", RefTo(role));
  return AddOwned<INetwork>(NodeOf(role), 0, std::move(props));
}

refcnt_ptr<IDirectoryObject> AddDirectoryObject(IRole& role, std::uint32_t account, const std::string& path) {
  PolicyDB::PropertyBag props;
  props.Set("Account", Any::FromUnit(account));
  props.Set("Path", Any::FromText(path));
  props.Set("ManagingRole", RefTo(role));
  return AddOwned<IDirectoryObject>(NodeOf(role), 0, std::move(props));
}

refcnt_ptr<IFileType> AddFileType(IRole& role, std::int32_t number, const LocString& name) {
  PolicyDB::PropertyBag props;
  props.Set("Name", LocToAny(name));
  // The cast keeps the bits of a negative number: -1 is passed on as 4294967295.
  return AddOwned<IFileType>(NodeOf(role), static_cast<std::uint32_t>(number), std::move(props));
}

refcnt_ptr<IFileExtensionSet> AddFileExtensionSet(IRole& role, const IFileType& fileType,
                                                  const std::vector<std::string>& extensions) {
  PolicyDB::PropertyBag props;
  props.Set("FileType", RefTo(fileType));
  props.Set("Extensions", Any::FromTextList(extensions));
  return AddOwned<IFileExtensionSet>(NodeOf(role), 0, std::move(props));
}

// Appends one entry to each of the three lists without looking for an existing link of the pair;
// SetRoleCatToRC does that search and calls this only when it finds none.
void AddCatToRC(IRole& role, const ICategory& category, const IRiskClass& riskClass, bool set) {
  ObjectNode& node = NodeOf(role);
  std::vector<Any::Ref_t> cats = ListProp(node, kLinkCategories, &Any::GetRefList);
  std::vector<Any::Ref_t> classes = ListProp(node, kLinkClasses, &Any::GetRefList);
  std::vector<bool> flags = ListProp(node, kLinkSet, &Any::GetBoolList);
  cats.push_back(RefTo(category).GetRef());
  classes.push_back(RefTo(riskClass).GetRef());
  flags.push_back(set);
  node.SetProp(kLinkCategories, Any::FromRefList(std::move(cats)));
  node.SetProp(kLinkClasses, Any::FromRefList(std::move(classes)));
  node.SetProp(kLinkSet, Any::FromBoolList(std::move(flags)));
}

void SetRoleCatToRC(IRole& role, const ICategory& category, const IRiskClass& riskClass, bool set) {
  ObjectNode& node = NodeOf(role);
  const std::vector<Any::Ref_t> cats = ListProp(node, kLinkCategories, &Any::GetRefList);
  const std::vector<Any::Ref_t> classes = ListProp(node, kLinkClasses, &Any::GetRefList);
  std::vector<bool> flags = ListProp(node, kLinkSet, &Any::GetBoolList);
  const Any::Ref_t cat = RefTo(category).GetRef();
  const Any::Ref_t cls = RefTo(riskClass).GetRef();
  for (std::size_t i = 0; i < cats.size() && i < classes.size() && i < flags.size(); ++i) {
    // A reference matches only if both its type and its object id are equal.
    if (cats[i].type_id == cat.type_id && cats[i].object_id == cat.object_id && classes[i].type_id == cls.type_id &&
        classes[i].object_id == cls.object_id) {
      // One link per pair: an existing one changes its flag in place.
      flags[i] = set;
      // The category and class lists are unchanged here, so only the flags are written back.
      node.SetProp(kLinkSet, Any::FromBoolList(std::move(flags)));
      return;
    }
  }
  AddCatToRC(role, category, riskClass, set);
}

// Gives the links stored in this role alone, including those whose flag is off. EffectiveCatToRCs
// is the one that merges in the roles above.
CatToRCCollectionPtr GetOwnCatToRCs(const IRole& role) {
  return CatToRCCollectionPtr(new ListCollection<refcnt_ptr<ICatToRC>>(OwnLinks(role)));
}

void RemoveRoleCatToRC(IRole& role, const ICatToRC& link) {
  // The stored position exists only in CatToRCImpl, so links of another implementation are
  // refused. The owner is compared by address: the link must have been read through this same role
  // object.
  const auto* impl = dynamic_cast<const CatToRCImpl*>(&link);
  if (!impl || impl->GetOwner().get() != &role) throw IllegalOperation("not a link of this role");
  ObjectNode& node = NodeOf(role);
  std::vector<Any::Ref_t> cats = ListProp(node, kLinkCategories, &Any::GetRefList);
  std::vector<Any::Ref_t> classes = ListProp(node, kLinkClasses, &Any::GetRefList);
  std::vector<bool> flags = ListProp(node, kLinkSet, &Any::GetBoolList);
  const Any::Ref_t cat = RefTo(*link.GetCategory()).GetRef();
  const Any::Ref_t cls = RefTo(*link.GetRiskClass()).GetRef();
  // True if the entry at i has the link's category, class and flag. The bounds are tested first,
  // so an outdated index gives false instead of reading past the end. A link whose flag has been
  // changed since it was read no longer matches.
  auto same = [&](std::size_t i) {
    return i < cats.size() && i < classes.size() && i < flags.size() && cats[i].type_id == cat.type_id &&
           cats[i].object_id == cat.object_id && classes[i].type_id == cls.type_id &&
           classes[i].object_id == cls.object_id && flags[i] == link.IsSet();
  };
  // The stored position unless an earlier removal moved the link.
  std::size_t at = impl->Index();
  // With links at 0, 1 and 2, removing the first moves the last to 1, while its object still says
  // 2. Position 2 is then out of range, and the scan finds the link at 1.
  if (!same(at)) {
    for (at = 0; at < cats.size() && !same(at); ++at) {
    }
  }
  // A scan without a match ends with `at` equal to the list size, for which same() is false. The
  // throw comes before any list is changed.
  if (!same(at)) throw IllegalOperation("the link is gone");
  // The same position leaves all three copies before the first is stored, which keeps the
  // remaining entries paired.
  cats.erase(cats.begin() + static_cast<std::ptrdiff_t>(at));
  classes.erase(classes.begin() + static_cast<std::ptrdiff_t>(at));
  flags.erase(flags.begin() + static_cast<std::ptrdiff_t>(at));
  node.SetProp(kLinkCategories, Any::FromRefList(std::move(cats)));
  node.SetProp(kLinkClasses, Any::FromRefList(std::move(classes)));
  node.SetProp(kLinkSet, Any::FromBoolList(std::move(flags)));
}

// Merges the links of a role with those of the roles above it: collects the owner chain, then
// applies each role's links from the root down. A set link adds its pair, and one that is not set
// removes a pair inherited from above.
CatToRCCollectionPtr EffectiveCatToRCs(const IRole& role) {
  test::FaultPoint("ReadMember");
  // Roles from `role` up to the root role (the one not owned by a role).
  std::vector<refcnt_ptr<IRole>> chain{refcnt_ptr<IRole>(const_cast<IRole*>(&role), true)};
  for (;;) {
    IVersionedObjectPtr owner = chain.back()->GetOwner();
    refcnt_ptr<IRole> up = owner ? owner->As<IRole>() : refcnt_ptr<IRole>();
    // The walk ends at an object without an owner or with an owner that is not a role.
    if (!up) break;
    chain.push_back(up);
  }
  typedef std::pair<std::int32_t, std::int32_t> Pair;
  std::vector<std::pair<Pair, refcnt_ptr<ICatToRC>>> links;
  // A linear search over a vector keeps the pairs in the order they were added, which is also the
  // order of the result.
  auto find = [&links](const Pair& p) {
    for (auto it = links.begin(); it != links.end(); ++it) {
      if (it->first == p) return it;
    }
    return links.end();
  };
  // The chain runs from `role` upwards, so it is walked backwards: the root comes first and `role`
  // itself has the last word.
  for (auto role_it = chain.rbegin(); role_it != chain.rend(); ++role_it) {
    const bool isRoot = role_it == chain.rbegin();
    for (const refcnt_ptr<ICatToRC>& link : OwnLinks(**role_it)) {
      // Pairs are matched by external ids, not object ids, so links in different roles match even
      // if they refer to different objects with the same numbers.
      Pair key(link->GetCategory()->GetExternalID(), link->GetRiskClass()->GetExternalID());
      auto at = find(key);
      if (link->IsSet()) {
        // A pair already present keeps its earlier link, so GetOwner of the result names the role
        // nearest the root that set it.
        if (at == links.end()) links.emplace_back(key, link);
      } else if (!isRoot && at != links.end()) {
        // If the root sets (5, 1), a child role clears it and a grandchild sets it again, the pair
        // is erased here and then added at the end, owned by the grandchild. In the root role
        // itself a cleared link is ignored.
        links.erase(at);
      }
    }
  }
  std::vector<refcnt_ptr<ICatToRC>> out;
  for (auto& l : links) out.push_back(l.second);
  return CatToRCCollectionPtr(new ListCollection<refcnt_ptr<ICatToRC>>(std::move(out)));
}

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr
