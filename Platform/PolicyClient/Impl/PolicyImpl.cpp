// Facades of policies and their periods, protocol and cloud-application
// sets, yes lists, protocols and sanctioned-applications settings, and the
// dispositions stored in sets and templates.
#include <map>
#include <utility>

#include "DispositionImpl.h"
#include "ICasbSet.h"
#include "IProtocolCriterion.h"
#include "IRole.h"
#include "ISanctionedApps.h"
#include "IYesList.h"
#include "MxeHelpers.h"
#include "SaverObjectsImpl.h"
#include "ObjectFactory.h"
#include "ObjectImpl.h"
#include "PropertyHelpers.h"
#include "TestHookPoint.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

namespace {

// The plain name is stored as a localised string with one text, under the default LangID, because
// the facades read "Name" as a LocString.
PolicyDB::PropertyBag PolicyNameBag(const std::string& name) {
  PolicyDB::PropertyBag props;
  props.Set("Name", LocToAny(LocString(LangID(), name)));
  return props;
}

// Returns the stored list itself, not a copy, or a shared empty list when the property is missing.
// The reference is good only until that property is next changed, so copy what you need before
// writing to the node.
const std::vector<std::uint32_t>& Units(const ObjectNode& node, const char* name) {
  static const std::vector<std::uint32_t> none;
  const Any* v = node.Prop(name);
  return v ? v->GetUnitList() : none;
}
const std::vector<bool>& Bools(const ObjectNode& node, const char* name) {
  static const std::vector<bool> none;
  const Any* v = node.Prop(name);
  return v ? v->GetBoolList() : none;
}
const std::vector<std::string>& Texts(const ObjectNode& node, const char* name) {
  static const std::vector<std::string> none;
  const Any* v = node.Prop(name);
  return v ? v->GetTextList() : none;
}

// Dispositions are kept in parallel lists of the owning set or template;
// file types are flattened as (count, numbers...).
struct StoredDisposition {
  std::uint32_t action = 0;
  bool keywords = false;
  bool log = false;
  BandwidthOptimization bandwidth;
  // Filled for categories only. Protocol dispositions leave it empty and are written with a count
  // of 0.
  std::vector<std::int16_t> fileTypes;
};

// Rebuilds the entries by walking the parallel lists with one index, while the file types need a
// cursor of their own because each entry takes a varying number of elements. The map hands the
// entries out in ascending key order, which is also the order WriteDispositions stores.
std::map<std::uint32_t, StoredDisposition> ReadDispositions(const ObjectNode& node) {
  std::map<std::uint32_t, StoredDisposition> out;
  const auto& keys = Units(node, "DispKeys");
  const auto& actions = Units(node, "DispActions");
  const auto& keywords = Bools(node, "DispKeywords");
  const auto& logs = Bools(node, "DispLog");
  const auto& bwType = Units(node, "DispBwType");
  const auto& bwDefault = Bools(node, "DispBwDefault");
  const auto& bwLimit = Units(node, "DispBwLimit");
  const auto& files = Units(node, "DispFileTypes");
  std::size_t f = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // An entry counts only if all these lists reach it. The first gap ends the reading, and the
    // complete entries before it are kept.
    if (i >= actions.size() || i >= keywords.size() || i >= logs.size() || i >= bwType.size() ||
        i >= bwDefault.size() || i >= bwLimit.size())
      break;
    StoredDisposition d;
    d.action = actions[i];
    d.keywords = keywords[i];
    d.log = logs[i];
    d.bandwidth = BandwidthOptimization(bwType[i], bwDefault[i], bwLimit[i]);
    // Reads the count, then that many numbers. With keys {5, 9} and files {2, 10, 11, 0}, key 5
    // takes 10 and 11 and key 9 takes none. If the list ends early, the entry keeps the numbers
    // found and later entries get an empty list.
    std::size_t n = f < files.size() ? files[f++] : 0;
    for (; n > 0 && f < files.size(); --n) d.fileTypes.push_back(static_cast<std::int16_t>(files[f++]));
    // If a key occurs twice in the stored list, the later entry replaces the earlier one.
    out[keys[i]] = std::move(d);
  }
  return out;
}

// Writes all eight lists anew from the map, so they have matching lengths whatever was stored
// before. Entries 3 with file types {7, 8} and 4 with none give keys {3, 4} and files {2, 7, 8,
// 0}. A new field needs a list here, a read and a length check in ReadDispositions.
void WriteDispositions(ObjectNode& node, const std::map<std::uint32_t, StoredDisposition>& all) {
  std::vector<std::uint32_t> keys, actions, bwType, bwLimit, files;
  std::vector<bool> keywords, logs, bwDefault;
  for (const auto& e : all) {
    keys.push_back(e.first);
    actions.push_back(e.second.action);
    keywords.push_back(e.second.keywords);
    logs.push_back(e.second.log);
    bwType.push_back(e.second.bandwidth.GetBlockType());
    bwDefault.push_back(e.second.bandwidth.GetUseDefaultBandwidth());
    bwLimit.push_back(e.second.bandwidth.GetLimit());
    files.push_back(static_cast<std::uint32_t>(e.second.fileTypes.size()));
    // Going through the unsigned 16-bit type avoids sign extension: -1 is stored as 65535, and the
    // cast in ReadDispositions turns it back into -1.
    for (std::int16_t t : e.second.fileTypes) files.push_back(static_cast<std::uint16_t>(t));
  }
  node.SetProp("DispKeys", Any::FromUnitList(keys));
  node.SetProp("DispActions", Any::FromUnitList(actions));
  node.SetProp("DispKeywords", Any::FromBoolList(keywords));
  node.SetProp("DispLog", Any::FromBoolList(logs));
  node.SetProp("DispBwType", Any::FromUnitList(bwType));
  node.SetProp("DispBwDefault", Any::FromBoolList(bwDefault));
  node.SetProp("DispBwLimit", Any::FromUnitList(bwLimit));
  node.SetProp("DispFileTypes", Any::FromUnitList(files));
}

// Changes one entry by reading all of them, replacing one and writing the lists back. The two
// types are the set and the template that may hold this kind of key, since categories and
// protocols use the same property names.
void StoreDisposition(IVersionedObject& owner, std::uint32_t key, StoredDisposition d, std::uint16_t typeA,
                      std::uint16_t typeB) {
  ObjectNode& node = NodeOf(owner);
  const std::uint16_t type = node.State().id.m_Type;
  // Checked before anything is written, so an owner of the wrong type is not even checked out.
  if (type != typeA && type != typeB) throw IllegalOperation("dispositions belong to a set or its template");
  std::map<std::uint32_t, StoredDisposition> all = ReadDispositions(node);
  // Replaces an existing entry as a whole; nothing of the earlier disposition is merged in.
  all[key] = std::move(d);
  WriteDispositions(node, all);
}

// `role`, then its parent roles up to the root role.
std::vector<refcnt_ptr<IRole>> RoleChain(const IRole& role) {
  // The const_cast only fits the role into the pointer type of the list; Effective hands each role
  // on as const.
  std::vector<refcnt_ptr<IRole>> chain{refcnt_ptr<IRole>(const_cast<IRole*>(&role), true)};
  for (;;) {
    IVersionedObjectPtr owner = chain.back()->GetOwner();
    // The walk ends at a role that has no owner or whose owner does not give an IRole. The
    // starting role is in the list in any case, so the chain has at least one element.
    refcnt_ptr<IRole> up = owner ? owner->As<IRole>() : refcnt_ptr<IRole>();
    if (!up) break;
    chain.push_back(up);
  }
  return chain;
}

// The set's own entries, then the nearest template's for missing keys.
template <class GetTemplate>
std::map<std::uint32_t, StoredDisposition> Effective(const IRole& role, const IObject& set, GetTemplate tpl) {
  test::FaultPoint("ReadMember");
  // The order of reading decides who wins. If the set has key 1, the role's template keys 1 and 2,
  // and the parent role's template keys 2 and 3, then 1 comes from the set, 2 from the role's
  // template and 3 from the parent's.
  std::map<std::uint32_t, StoredDisposition> all = ReadDispositions(NodeOf(set));
  for (const refcnt_ptr<IRole>& r : RoleChain(role)) {
    IPersistentObjectPtr t = tpl(*r);
    // A role without a template does not end the search; the roles above it may still supply
    // missing keys.
    if (!t) continue;
    // emplace leaves a key that is already there alone, which is what keeps the nearer entry.
    // Assigning through [] would let the root role's template win.
    for (auto& e : ReadDispositions(NodeOf(*t))) all.emplace(e.first, std::move(e.second));
  }
  return all;
}

class PolicyPeriodImpl : public ObjectImpl<IPolicyPeriod> {
 public:
  refcnt_ptr<ITargetCriterion> GetTargetCriterion() const override {
    test::FaultPoint("ReadMember");
    return RefAs<ITargetCriterion>(*this, "Target");
  }
  refcnt_ptr<ITrafficCriterion> GetTrafficCriterion() const override {
    return RefAs<ITrafficCriterion>(*this, "Traffic");
  }
  refcnt_ptr<ICasbCriterion> GetCasbCriterion() const override { return RefAs<ICasbCriterion>(*this, "Casb"); }
  WeekDaysSet GetWeekDays() const override { return WeekDaysSet(UnitProp(*this, "Days")); }
  TimePeriod GetTimePeriod() const override {
    return TimePeriod(UnitProp(*this, "Start"), UnitProp(*this, "End"));
  }
};

class PolicyImpl : public NamedImpl<IPolicy> {
 public:
  bool IsDefault() const override { return BoolProp(*this, "Default"); }
  // The periods are objects owned by the policy and found by type; the policy keeps no list of
  // them in its properties.
  CollectionPtr<IPolicyPeriod> GetPeriods() const override {
    return Owned<IPolicyPeriod>(*this, kPolicyPeriodType);
  }
};

class ProtocolSetImpl : public NamedImpl<IProtocolSet> {
 public:
  // A stored number above BlockAll is logged and read as EnumProp's default, so the cast does not
  // produce a mode the enumeration lacks.
  Mode GetMode() const override { return static_cast<Mode>(EnumProp(*this, "Mode", BlockAll)); }
  ProtocolMap GetMap() const override { return OwnProtocolEntries(*this); }
  void AssignDisposition(const IProtocol& protocol, const IProtocolDisposition& disposition) override {
    AssignProtocolEntry(*this, protocol, disposition);
  }
  void RemoveEntryFor(const IProtocol& protocol) override { RemoveProtocolEntry(*this, protocol); }
};
class ProtocolSetTemplateImpl : public NamedImpl<IProtocolSetTemplate> {
 public:
  ProtocolMap GetMap() const override { return OwnProtocolEntries(*this); }
  // Entries carry no lock of their own here; every assignment is unlocked.
  void AssignDisposition(const IProtocol& protocol, const IProtocolDisposition& disposition, std::uint32_t) override {
    AssignProtocolEntry(*this, protocol, disposition);
  }
  void RemoveEntryFor(const IProtocol& protocol) override { RemoveProtocolEntry(*this, protocol); }
};
// Groups and protocols keep their numbers as properties (the seeds and the
// readers use them); the external id reports the same number.
class ProtocolGroupImpl : public NamedImpl<IProtocolGroup> {
 public:
  // The number is stored as an unsigned 16-bit pattern, and the cast restores the sign: -2 is kept
  // as 65534 and read as -2 again.
  std::int16_t GetGroupId() const override { return static_cast<std::int16_t>(UnitProp(*this, "GroupId")); }
  std::int32_t GetExternalID() const override { return GetGroupId(); }
};
class ProtocolImpl : public NamedImpl<IProtocol> {
 public:
  std::int16_t GetProtocolId() const override { return static_cast<std::int16_t>(UnitProp(*this, "ProtocolId")); }
  // Protocol entries in sets are keyed by the external id, so this override is what ties an entry
  // to the protocol number.
  std::int32_t GetExternalID() const override { return GetProtocolId(); }
  refcnt_ptr<IProtocolGroup> GetGroup() const override { return RefAs<IProtocolGroup>(*this, "Group"); }
  // A null group takes the protocol out of its group by removing the property. The reference goes
  // through SetProp, which also checks the group out for reference.
  void SetParent(const IProtocolGroup* group) override {
    if (group) {
      SetProp("Group", RefTo(*group));
    } else {
      // Erase does not check anything out by itself, so this must come first; on a closed view it
      // throws and the group stays.
      Touch();
      State().props.Erase("Group");
    }
  }
  ProtocolCriterionCollectionPtr GetCritera() const override { return GetCriteria(*this); }
  void AddCriterion(const std::vector<unsigned char>& blob) override { AddProtocolCriterion(*this, blob); }
};

class YesListImpl : public NamedImpl<IYesList> {
 public:
  std::vector<std::string> GetUrls() const override { return Texts(*this, "Urls"); }
  // The RegEx objects are built from the stored texts on each call, so a caller that matches often
  // should keep the result.
  std::vector<RegEx> GetRegExs() const override {
    std::vector<RegEx> out;
    for (const std::string& r : Texts(*this, "RegExs")) out.emplace_back(r);
    return out;
  }
};

class CasbSetImpl : public NamedImpl<ICasbSet> {
 public:
  // Name, id and action of one application share an index in three lists. The shortest list sets
  // the end: three names with two actions give two applications. Ids are stored unsigned and cast
  // back, which restores negative ones.
  std::vector<std::pair<CloudApplication, CasbDisposition>> GetApps() const override {
    std::vector<std::pair<CloudApplication, CasbDisposition>> out;
    const auto& names = Texts(*this, "AppNames");
    const auto& ids = Units(*this, "AppIds");
    const auto& actions = Units(*this, "AppActions");
    for (std::size_t i = 0; i < names.size() && i < ids.size() && i < actions.size(); ++i) {
      out.emplace_back(CloudApplication(names[i], static_cast<std::int32_t>(ids[i])), CasbDisposition(actions[i]));
    }
    return out;
  }
  // Built like GetApps, but from lists of its own, and the ids are 16-bit patterns: 65535 is read
  // as -1.
  std::vector<std::pair<CloudApplicationType, CasbDisposition>> GetAppTypes() const override {
    std::vector<std::pair<CloudApplicationType, CasbDisposition>> out;
    const auto& names = Texts(*this, "TypeNames");
    const auto& ids = Units(*this, "TypeIds");
    const auto& actions = Units(*this, "TypeActions");
    for (std::size_t i = 0; i < names.size() && i < ids.size() && i < actions.size(); ++i) {
      out.emplace_back(CloudApplicationType(names[i], static_cast<std::int16_t>(ids[i])),
                       CasbDisposition(actions[i]));
    }
    return out;
  }
  // Risk levels have no name, so two lists are enough; the level itself is the first half of each
  // pair.
  std::vector<std::pair<std::int16_t, CasbDisposition>> GetRiskLevels() const override {
    std::vector<std::pair<std::int16_t, CasbDisposition>> out;
    const auto& levels = Units(*this, "RiskLevels");
    const auto& actions = Units(*this, "RiskActions");
    for (std::size_t i = 0; i < levels.size() && i < actions.size(); ++i) {
      out.emplace_back(static_cast<std::int16_t>(levels[i]), CasbDisposition(actions[i]));
    }
    return out;
  }
};

class SanctionedAppsSettingImpl : public ObjectImpl<ISanctionedAppsSetting> {
 public:
  std::vector<std::string> GetDomains() const override { return Texts(*this, "Domains"); }
  // Unlike in a cloud-application set, the ids here are texts, though the property has the same
  // name "AppIds". The kind of list must match what AddSanctionedAppsSetting stores.
  std::vector<SanctionedApp> GetApps() const override {
    std::vector<SanctionedApp> out;
    const auto& names = Texts(*this, "AppNames");
    const auto& ids = Texts(*this, "AppIds");
    const auto& selected = Bools(*this, "AppSelected");
    for (std::size_t i = 0; i < names.size() && i < ids.size() && i < selected.size(); ++i) {
      out.emplace_back(names[i], ids[i], selected[i]);
    }
    return out;
  }
};

// Each registrar ties a type number to the facade made for it, during static initialisation. A new
// facade in these sources needs its own line here.
ObjectFactory::Registrar s_policy(kPolicyType, &MakeFacade<PolicyImpl>);
ObjectFactory::Registrar s_period(kPolicyPeriodType, &MakeFacade<PolicyPeriodImpl>);
ObjectFactory::Registrar s_protoSet(kProtocolSetType, &MakeFacade<ProtocolSetImpl>);
ObjectFactory::Registrar s_protoTpl(kProtocolSetTemplateType, &MakeFacade<ProtocolSetTemplateImpl>);
ObjectFactory::Registrar s_protoGroup(kProtocolGroupType, &MakeFacade<ProtocolGroupImpl>);
ObjectFactory::Registrar s_protocol(kProtocolType, &MakeFacade<ProtocolImpl>);
ObjectFactory::Registrar s_yesList(kYesListType, &MakeFacade<YesListImpl>);
ObjectFactory::Registrar s_casbSet(kCasbSetType, &MakeFacade<CasbSetImpl>);
ObjectFactory::Registrar s_sanctioned(kSanctionedAppsSettingType, &MakeFacade<SanctionedAppsSettingImpl>);

}  // namespace

// The category number is unsigned already and serves as the key unchanged. The log flag stays
// false, as a category disposition is built without one.
void SetCategoryDisposition(IVersionedObject& owner, std::uint16_t category, const CategoryDisposition& d) {
  StoredDisposition s;
  s.action = d.GetAction();
  s.keywords = d.GetBlockKeywords();
  s.bandwidth = d.GetBandwidth();
  s.fileTypes = d.GetFileTypes();
  StoreDisposition(owner, category, std::move(s), kCategorySetType, kCategorySetTemplateType);
}

// Keywords and file types keep their defaults, so the lists shared with categories stay aligned
// although protocols do not use those fields.
void SetProtocolDisposition(IVersionedObject& owner, std::int16_t protocol, const ProtocolDisposition& d) {
  StoredDisposition s;
  s.action = d.GetAction();
  s.log = d.GetLog();
  s.bandwidth = d.GetBandwidth();
  // Kept as the 16-bit pattern, so ascending order is that of the unsigned key.
  StoreDisposition(owner, static_cast<std::uint16_t>(protocol), std::move(s), kProtocolSetType,
                   kProtocolSetTemplateType);
}

// Keys are narrowed to 16 bits on the way out. The setters here store 16-bit keys only, so two
// entries written by them cannot fall together.
CategoryMap OwnCategoryEntries(const ObjectNode& owner) {
  std::map<std::uint16_t, CategoryDisposition> out;
  for (auto& e : ReadDispositions(owner)) {
    out.emplace(static_cast<std::uint16_t>(e.first),
                CategoryDisposition(e.second.action, e.second.fileTypes, e.second.keywords, e.second.bandwidth));
  }
  return CategoryMap(std::move(out));
}

// The entry is found by the category's external id, cut to 16 bits; RemoveCategoryEntry makes the
// same cast, and the two must stay alike.
void AssignCategoryEntry(IVersionedObject& owner, const ICategory& category, const ICategoryDisposition& d) {
  SetCategoryDisposition(owner, static_cast<std::uint16_t>(category.GetExternalID()), d.GetData());
}

void RemoveCategoryEntry(IVersionedObject& owner, const ICategory& category) {
  ObjectNode& node = NodeOf(owner);
  std::map<std::uint32_t, StoredDisposition> all = ReadDispositions(node);
  // With no entry for the category the function ends before any write, so the owner is not checked
  // out for nothing.
  if (all.erase(static_cast<std::uint16_t>(category.GetExternalID())) == 0) return;
  WriteDispositions(node, all);
}

// This map is ordered by the signed number, unlike the stored lists: keys 1 and 65535 are stored
// in that order but come out as -1, then 1.
ProtocolMap OwnProtocolEntries(const ObjectNode& owner) {
  std::map<std::int16_t, ProtocolDisposition> out;
  for (auto& e : ReadDispositions(owner)) {
    out.emplace(static_cast<std::int16_t>(e.first),
                ProtocolDisposition(e.second.action, e.second.log, e.second.bandwidth));
  }
  return ProtocolMap(std::move(out));
}

// Narrowed to the signed type here and to the unsigned pattern in SetProtocolDisposition, so
// protocol -1 ends up under key 65535.
void AssignProtocolEntry(IVersionedObject& owner, const IProtocol& protocol, const IProtocolDisposition& d) {
  SetProtocolDisposition(owner, static_cast<std::int16_t>(protocol.GetExternalID()), d.GetData());
}

void RemoveProtocolEntry(IVersionedObject& owner, const IProtocol& protocol) {
  ObjectNode& node = NodeOf(owner);
  std::map<std::uint32_t, StoredDisposition> all = ReadDispositions(node);
  // The cast must give the key used for storing. Widening -1 directly to 32 bits would give
  // 4294967295 and miss the entry kept under 65535. When nothing is erased, the owner is left
  // untouched.
  if (all.erase(static_cast<std::uint16_t>(protocol.GetExternalID())) == 0) return;
  WriteDispositions(node, all);
}

// The templates come from the chain of `role`, not from the owner of `set`, so the same set can
// give different results for different roles. The result is a snapshot and does not follow later
// changes.
CategoryDispositionCollectionPtr EffectiveCategoryDispositions(const IRole& role, const ICategorySet& set) {
  auto all = Effective(role, set, [](const IRole& r) -> IPersistentObjectPtr { return r.GetCategorySetTemplate(); });
  std::vector<std::pair<std::uint16_t, CategoryDisposition>> out;
  for (auto& e : all) {
    out.emplace_back(static_cast<std::uint16_t>(e.first),
                     CategoryDisposition(e.second.action, e.second.fileTypes, e.second.keywords, e.second.bandwidth));
  }
  return CategoryDispositionCollectionPtr(new ListCollection<std::pair<std::uint16_t, CategoryDisposition>>(out));
}

// Merged as for categories, with the protocol-set templates. The list keeps the order of the
// unsigned keys, so negative protocol numbers come after the positive ones, other than in
// OwnProtocolEntries.
ProtocolDispositionCollectionPtr EffectiveProtocolDispositions(const IRole& role, const IProtocolSet& set) {
  auto all = Effective(role, set, [](const IRole& r) -> IPersistentObjectPtr { return GetProtocolSetTemplate(r); });
  std::vector<std::pair<std::int16_t, ProtocolDisposition>> out;
  for (auto& e : all) {
    out.emplace_back(static_cast<std::int16_t>(e.first),
                     ProtocolDisposition(e.second.action, e.second.log, e.second.bandwidth));
  }
  return ProtocolDispositionCollectionPtr(new ListCollection<std::pair<std::int16_t, ProtocolDisposition>>(out));
}

CollectionPtr<ISanctionedAppsSetting> SanctionedAppsSettings(const ObjectNode& root) {
  return Owned<ISanctionedAppsSetting>(root, kSanctionedAppsSettingType);
}

refcnt_ptr<IPolicy> AddPolicy(IRole& role, const std::string& name, bool isDefault) {
  PolicyDB::PropertyBag props = PolicyNameBag(name);
  props.Set("Default", Any::FromBool(isDefault));
  return AddOwned<IPolicy>(NodeOf(role), 0, std::move(props));
}

// A null criterion is left out of the properties and not stored as an empty reference. The days
// and both times are always written, as plain numbers that PolicyPeriodImpl turns back into its
// types.
refcnt_ptr<IPolicyPeriod> AddPolicyPeriod(IPolicy& policy, const ITargetCriterion* target,
                                          const ITrafficCriterion* traffic, const ICasbCriterion* casb,
                                          WeekDaysSet days, TimePeriod time) {
  PolicyDB::PropertyBag props;
  if (target) props.Set("Target", RefTo(*target));
  if (traffic) props.Set("Traffic", RefTo(*traffic));
  if (casb) props.Set("Casb", RefTo(*casb));
  props.Set("Days", Any::FromUnit(days.GetDays()));
  props.Set("Start", Any::FromUnit(time.GetStartTime()));
  props.Set("End", Any::FromUnit(time.GetEndTime()));
  return AddOwned<IPolicyPeriod>(NodeOf(policy), 0, std::move(props));
}

refcnt_ptr<IProtocolSet> AddProtocolSet(IRole& role, const std::string& name, IProtocolSet::Mode mode) {
  PolicyDB::PropertyBag props = PolicyNameBag(name);
  props.Set("Mode", Any::FromUnit(mode));
  return AddOwned<IProtocolSet>(NodeOf(role), 0, std::move(props));
}

refcnt_ptr<IProtocolSetTemplate> GetProtocolSetTemplate(const IRole& role) {
  return FirstOwned<IProtocolSetTemplate>(NodeOf(role), kProtocolSetTemplateType);
}

refcnt_ptr<IProtocolSetTemplate> AddProtocolSetTemplate(IRole& role, const std::string& name) {
  // One template per role is the rule, because GetProtocolSetTemplate returns just the first one
  // owned and would hide a second. Parent roles are not looked at, so each role in a chain can
  // have its own.
  if (GetProtocolSetTemplate(role)) throw IllegalOperation("the role has a protocol-set template already");
  return AddOwned<IProtocolSetTemplate>(NodeOf(role), 0, PolicyNameBag(name));
}

refcnt_ptr<IProtocolGroup> AddProtocolGroup(IRole& role, std::int16_t id, const std::string& name) {
  PolicyDB::PropertyBag props = PolicyNameBag(name);
  // Cast to the unsigned 16-bit type first, so that a negative id is stored as a 16-bit pattern
  // and not sign-extended to 32 bits.
  props.Set("GroupId", Any::FromUnit(static_cast<std::uint16_t>(id)));
  return AddOwned<IProtocolGroup>(NodeOf(role), 0, std::move(props));
}

// The group is optional and can be set or cleared later through SetParent. The id is stored the
// same way as a group's.
refcnt_ptr<IProtocol> AddProtocol(IRole& role, std::int16_t id, const std::string& name, const IProtocolGroup* group) {
  PolicyDB::PropertyBag props = PolicyNameBag(name);
  if (group) props.Set("Group", RefTo(*group));
  props.Set("ProtocolId", Any::FromUnit(static_cast<std::uint16_t>(id)));
  return AddOwned<IProtocol>(NodeOf(role), 0, std::move(props));
}

refcnt_ptr<IYesList> AddYesList(IRole& role, const std::string& name, const std::vector<std::string>& urls,
                                const std::vector<std::string>& regexs) {
  PolicyDB::PropertyBag props = PolicyNameBag(name);
  props.Set("Urls", Any::FromTextList(urls));
  // The spelling must match the one YesListImpl reads; policy exceptions keep their patterns under
  // "Regexs" instead.
  props.Set("RegExs", Any::FromTextList(regexs));
  return AddOwned<IYesList>(NodeOf(role), 0, std::move(props));
}

// The new set has no application lists yet. Its getters return empty results until the functions
// below append the first entries.
refcnt_ptr<ICasbSet> AddCasbSet(IRole& role, const std::string& name) {
  return AddOwned<ICasbSet>(NodeOf(role), 0, PolicyNameBag(name));
}

// Adds one element to each of the three lists, which keeps the index common to all of them. There
// is no search for the same application, so adding it twice gives two entries in GetApps.
void AddCasbApp(ICasbSet& set, const CloudApplication& app, std::uint32_t action) {
  ObjectNode& node = NodeOf(set);
  AppendText(node, "AppNames", app.GetName());
  AppendUnit(node, "AppIds", static_cast<std::uint32_t>(app.GetId()));
  AppendUnit(node, "AppActions", action);
}

void AddCasbAppType(ICasbSet& set, const CloudApplicationType& type, std::uint32_t action) {
  ObjectNode& node = NodeOf(set);
  AppendText(node, "TypeNames", type.GetName());
  // The 16-bit cast matches the one in GetAppTypes: id -1 is stored as 65535 and read back as -1.
  AppendUnit(node, "TypeIds", static_cast<std::uint16_t>(type.GetId()));
  AppendUnit(node, "TypeActions", action);
}

// Levels are appended in the order of the calls and are neither sorted nor checked for repeats,
// and GetRiskLevels returns them in that order.
void AddCasbRiskLevel(ICasbSet& set, std::int16_t level, std::uint32_t action) {
  ObjectNode& node = NodeOf(set);
  AppendUnit(node, "RiskLevels", static_cast<std::uint16_t>(level));
  AppendUnit(node, "RiskActions", action);
}

refcnt_ptr<ISanctionedAppsSetting> AddSanctionedAppsSetting(IWebFiltering& root,
                                                            const std::vector<std::string>& domains,
                                                            const std::vector<SanctionedApp>& apps) {
  PolicyDB::PropertyBag props;
  std::vector<std::string> names, ids;
  std::vector<bool> selected;
  // One pass fills all three lists, so they have equal lengths. With no applications they are
  // stored empty, and GetApps returns an empty result.
  for (const SanctionedApp& a : apps) {
    names.push_back(a.GetName());
    ids.push_back(a.GetId());
    selected.push_back(a.IsSelected());
  }
  props.Set("Domains", Any::FromTextList(domains));
  props.Set("AppNames", Any::FromTextList(names));
  props.Set("AppIds", Any::FromTextList(ids));
  props.Set("AppSelected", Any::FromBoolList(selected));
  return AddOwned<ISanctionedAppsSetting>(NodeOf(root), 0, std::move(props));
}

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr
