/*
 * Fills a policy store from a JSON document. Parse yields the document, AddUsers puts its accounts
 * into the store, LogonUser and LogonPassword pick the account to log on with, and Seed writes the
 * web-filtering tree into a view and checks it in. Seed walks the role tree three times, since
 * later records name earlier ones by number or text: first roles and categories, then protocols,
 * sets and policies, then clients, file types and links. Small readers check the JSON values, and
 * a refused value throws std::invalid_argument with its place in the document.
 */
#include "PolicySeeder.h"
#include "ClearPassword.h"

#include <functional>
#include <sstream>
#include <stdexcept>

#include "IKeyword.h"
#include "IProtocolCriterion.h"
#include "IRoleRecategorized.h"
#include "ICatToRC.h"
#include "ICasbSet.h"
#include "IClient.h"
#include "IDispositions.h"
#include "IPolicy.h"
#include "IProtocolSet.h"
#include "ISanctionedApps.h"
#include "IYesList.h"
#include "IFileType.h"
#include "IWebFiltering.h"
#include "KxLanguages.h"
#include "Password.h"

namespace kxpeers {

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::Any;

namespace {

// Being noreturn, it lets helpers that return a value end with a call to Bad. `where` is a path
// into the document, so a message reads like "pbseed: webFiltering.rootRole.categories[2]:
// "number" is required".
[[noreturn]] void Bad(const std::string& where, const std::string& what) {
  throw std::invalid_argument("pbseed: " + where + ": " + what);
}

// Missing and null are treated alike. An empty string passes even when the text is required, since
// only the type is checked.
std::string Text(const Json::Value& v, const char* key, const std::string& where, bool required = true) {
  const Json::Value& x = v[key];
  if (x.isNull() && !required) return std::string();
  if (!x.isString()) Bad(where, std::string("\"") + key + "\" must be a text");
  return x.asString();
}

// Missing or null gives `def`, which isn't compared with `max`. Negative and fractional values are
// refused, and so is 70000 where `max` is 65535; callers choose `max` so that their narrowing
// casts keep the value.
std::uint32_t Unit(const Json::Value& v, const char* key, const std::string& where, std::uint32_t def,
                   std::uint32_t max = 0xFFFFFFFFu) {
  const Json::Value& x = v[key];
  if (x.isNull()) return def;
  if (!x.isUInt() || x.asUInt() > max) Bad(where, std::string("\"") + key + "\" must be a number up to " + std::to_string(max));
  return x.asUInt();
}

const Json::Value& List(const Json::Value& v, const char* key, const std::string& where) {
  // Static because the function returns a reference: callers loop over the result directly, and a
  // local empty list would be gone by then.
  static const Json::Value empty(Json::arrayValue);
  const Json::Value& x = v[key];
  if (x.isNull()) return empty;
  if (!x.isArray()) Bad(where, std::string("\"") + key + "\" must be a list");
  return x;
}

kstr::LocString Loc(const std::string& s) { return kstr::LocString(kstr::LangID(), s); }

// Texts the master database also gives (categories, protocol groups and
// protocols, with a description for every category) are seeded in its
// language, so the service's first database save finds them unchanged.
kstr::LocString DatabaseText(const std::string& s) {
  return kstr::LocString(kstr::LangID::FromKestrion(KxLanguages::en), s);
}

// The JSON type decides the stored type. Unsigned is tried before signed, so 5 is stored as a unit
// and only a negative number such as -5 as an int. A missing value is null, matches no branch and
// is refused at the end.
Any SettingValue(const Json::Value& v, const std::string& where) {
  if (v.isBool()) return Any::FromBool(v.asBool());
  if (v.isUInt()) return Any::FromUnit(v.asUInt());
  if (v.isInt()) return Any::FromInt(v.asInt());
  if (v.isString()) return Any::FromText(v.asString());
  if (v.isArray()) {
    // The first element sets the type of the list and the others must agree. An empty list has no
    // element to judge by and becomes a text list. Numeric lists take unsigned values only, so [1,
    // -2] is refused as mixed.
    if (v.empty() || v[0].isString()) {
      std::vector<std::string> out;
      for (const Json::Value& e : v) {
        if (!e.isString()) Bad(where, "mixed list");
        out.push_back(e.asString());
      }
      return Any::FromTextList(out);
    }
    if (v[0].isBool()) {
      std::vector<bool> out;
      for (const Json::Value& e : v) {
        if (!e.isBool()) Bad(where, "mixed list");
        out.push_back(e.asBool());
      }
      return Any::FromBoolList(out);
    }
    std::vector<std::uint32_t> out;
    for (const Json::Value& e : v) {
      if (!e.isUInt()) Bad(where, "mixed list");
      out.push_back(e.asUInt());
    }
    return Any::FromUnitList(out);
  }
  Bad(where, "unsupported setting value");
}

// Entries of `listKey` in `doc`: {"category" (number of a category of the
// view), firstKey: [text...], "regexes": [text...]}. For each, `make` adds the
// object for the category and returns how to add a text of either list.
void SeedCategoryTexts(
    IRole& role, const Json::Value& doc, const std::string& where, const char* listKey, const char* firstKey,
    const std::function<std::function<void(bool first, const std::string&)>(const ICategory&)>& make) {
  const Json::Value& list = List(doc, listKey, where);
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    std::string at = where + "." + listKey + "[" + std::to_string(i) + "]";
    const std::uint32_t number = Unit(list[i], "category", at, 0, 65535);
    kstr::refcnt_ptr<ICategory> category;
    // The search covers the whole view, so an entry may use a category that belongs to another
    // role, provided it has already been added.
    IViewPtr view = GetView(role);
    for (auto it = view->GetAllObjects<ICategory>()->GetIterator(); !it.AtEnd() && !category; it.Next()) {
      if (static_cast<std::uint32_t>(it.Current()->GetExternalID()) == number) category = it.Current();
    }
    if (!category) Bad(at, "unknown category " + std::to_string(number));
    // Called once per entry and before its texts are read, so an entry without texts still creates
    // its object.
    const auto add = make(*category);
    for (const char* key : {firstKey, "regexes"}) {
      const Json::Value& texts = List(list[i], key, at);
      for (Json::ArrayIndex t = 0; t < texts.size(); ++t) {
        if (!texts[t].isString()) Bad(at + "." + key, "texts must be strings");
        // Compares addresses, not characters. That works because the first round of the loop holds
        // the very pointer `firstKey`.
        add(key == firstKey, texts[t].asString());
      }
    }
  }
}

// "recategorizedUrls": [{"category", "urls", "regexes"}]
void SeedRecategorizedUrls(IRole& role, const Json::Value& doc, const std::string& where) {
  SeedCategoryTexts(role, doc, where, "recategorizedUrls", "urls", [&](const ICategory& category) {
    kstr::refcnt_ptr<IRecategorizedUrl> r = AddRecategorizedUrl(role, &category);
    // Captures the reference-counted pointer by value, which keeps the object alive after the
    // outer function has returned. The flag is true for texts from "urls" and false for those from
    // "regexes".
    return [r](bool url, const std::string& text) { url ? r->AddUrl(text) : r->AddRegex(text); };
  });
}

// "customUrls": [{"category", "urls"}] and "customIps": [{"category", "ips"}],
// texts in order, duplicates kept (the API's lists).
void SeedCustomTexts(IRole& role, const Json::Value& doc, const std::string& where) {
  SeedCategoryTexts(role, doc, where, "customUrls", "urls", [&](const ICategory& category) {
    kstr::refcnt_ptr<ICustomizedUrl> o = role.AddCustomizedUrl(category);
    return [o](bool, const std::string& text) { o->AddString(text); };
  });
  SeedCategoryTexts(role, doc, where, "customIps", "ips", [&](const ICategory& category) {
    kstr::refcnt_ptr<ICustomizedIp> o = role.AddCustomizedIp(category);
    return [o](bool, const std::string& text) { o->AddString(text); };
  });
}

// "keywords": [{"category", "keywords", "regexes"}]
void SeedKeywords(IRole& role, const Json::Value& doc, const std::string& where) {
  SeedCategoryTexts(role, doc, where, "keywords", "keywords", [&](const ICategory& category) {
    kstr::refcnt_ptr<IKeyword> k = AddKeyword(role, &category);
    return [k](bool plain, const std::string& text) { plain ? k->AddKeyword(text) : k->AddRegex(text); };
  });
}

// Creates the role's own objects, then its sub-roles depth first, and the texts that refer to
// categories last. A sub-role can therefore use categories of the roles above it, and this role
// can use those of its sub-roles.
void SeedRole(IRole& role, const Json::Value& doc, const std::string& where) {
  if (!doc.isObject()) Bad(where, "a role must be an object");
  // Set only when the member is present; otherwise the role keeps the precedence it was created
  // with.
  if (doc.isMember("precedence")) role.SetPrecedence(Unit(doc, "precedence", where, 0));
  std::map<std::uint32_t, kstr::refcnt_ptr<ICategory>> byNumber;
  const Json::Value& cats = List(doc, "categories", where);
  // Parents first: a category may name any category of the role as parent.
  for (Json::ArrayIndex i = 0; i < cats.size(); ++i) {
    std::string at = where + ".categories[" + std::to_string(i) + "]";
    // A missing number reads as 0, which the next check refuses, so valid numbers run from 1 to
    // 65535.
    std::uint32_t number = Unit(cats[i], "number", at, 0, 65535);
    if (number == 0) Bad(at, "\"number\" is required");
    kstr::refcnt_ptr<ICategory> c =
        role.AddCategory(nullptr, DatabaseText(Text(cats[i], "name", at)), static_cast<std::int32_t>(number));
    // Called even without a description, which then becomes an empty text in the database
    // language.
    c->SetLocDescription(DatabaseText(Text(cats[i], "description", at, false)));
    if (cats[i].isMember("hierarchy")) c->SetHierarchy(static_cast<std::uint16_t>(Unit(cats[i], "hierarchy", at, 0, 65535)));
    if (cats[i].isMember("reputation")) c->SetReputation(static_cast<std::uint16_t>(Unit(cats[i], "reputation", at, 0, 65535)));
    if (cats[i].isMember("addedByApi")) {
      if (!cats[i]["addedByApi"].isBool()) Bad(at, "\"addedByApi\" must be true or false");
      c->SetAddedByAPI(cats[i]["addedByApi"].asBool());
    }
    // If a number occurs twice, the later category takes its place in the map, and parent links go
    // to that one.
    byNumber[number] = c;
  }
  // A second pass, so that a child may stand before its parent in the list: 101 can name 100 even
  // if 100 comes later. Parents are looked up only among this role's categories, and a missing or
  // 0 parent leaves the category without one.
  for (Json::ArrayIndex i = 0; i < cats.size(); ++i) {
    std::string at = where + ".categories[" + std::to_string(i) + "]";
    std::uint32_t parent = Unit(cats[i], "parent", at, 0, 65535);
    if (parent == 0) continue;
    auto it = byNumber.find(parent);
    if (it == byNumber.end()) Bad(at, "unknown parent " + std::to_string(parent));
    // The first pass has already checked this number, so it can be read directly and is sure to be
    // in the map.
    byNumber[cats[i]["number"].asUInt()]->SetParent(it->second.get());
  }
  const Json::Value& risks = List(doc, "riskClasses", where);
  for (Json::ArrayIndex i = 0; i < risks.size(); ++i) {
    std::string at = where + ".riskClasses[" + std::to_string(i) + "]";
    // The limit 0x7FFFFFFF is the largest 32-bit signed value, so the cast can't turn a number
    // negative.
    role.AddRiskClass(Loc(Text(risks[i], "name", at)), static_cast<std::int32_t>(Unit(risks[i], "number", at, 0, 0x7FFFFFFF)));
  }
  if (doc.isMember("categorySetTemplate")) {
    role.AddCategorySetTemplate(Loc(Text(doc["categorySetTemplate"], "name", where + ".categorySetTemplate")));
  }
  const Json::Value& sets = List(doc, "categorySets", where);
  for (Json::ArrayIndex i = 0; i < sets.size(); ++i) {
    std::string at = where + ".categorySets[" + std::to_string(i) + "]";
    // The bound of 4 is checked before the cast to the enum, which would accept other values
    // silently. A missing mode is 0.
    role.AddCategorySet(Loc(Text(sets[i], "name", at)), static_cast<ICategorySet::Mode>(Unit(sets[i], "mode", at, 0, 4)));
  }
  const Json::Value& subs = List(doc, "subRoles", where);
  for (Json::ArrayIndex i = 0; i < subs.size(); ++i) {
    std::string at = where + ".subRoles[" + std::to_string(i) + "]";
    kstr::refcnt_ptr<IRole> sub = role.AddSubRole(Loc(Text(subs[i], "name", at)));
    SeedRole(*sub, subs[i], at);
  }
  SeedRecategorizedUrls(role, doc, where);
  SeedCustomTexts(role, doc, where);
  SeedKeywords(role, doc, where);
}

// Role members, file types and risk-class links, once every role exists
// (a client may name any role as its managing role).
kstr::refcnt_ptr<IRole> RoleByName(const IView& view, const std::string& name, const std::string& where) {
  // Takes the first role with the name, wherever it is in the tree. Unlike OwnNamed it throws when
  // there is none, so callers can use the result without a test.
  for (auto it = view.GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetName() == name) return it.Current();
  }
  Bad(where, "no role \"" + name + "\"");
}

// Finds an object by name among those the role itself owns, so equal names in different roles
// don't get mixed up. It returns null instead of throwing, which lets a caller try another type or
// word its own error.
template <class T>
kstr::refcnt_ptr<T> OwnNamed(const IView& view, const IRole& role, const std::string& name) {
  for (auto it = view.GetAllObjects<T>()->GetIterator(); !it.AtEnd(); it.Next()) {
    IVersionedObjectPtr owner = it.Current()->GetOwner();
    if (owner && owner->GetID() == role.GetID() && it.Current()->GetName() == name) return it.Current();
  }
  return kstr::refcnt_ptr<T>();
}

std::vector<std::string> Texts(const Json::Value& v, const char* key, const std::string& where) {
  std::vector<std::string> out;
  for (const Json::Value& t : List(v, key, where)) {
    if (!t.isString()) Bad(where, std::string("\"") + key + "\" must be texts");
    out.push_back(t.asString());
  }
  return out;
}

BandwidthOptimization Bandwidth(const Json::Value& v, const std::string& where) {
  const Json::Value& b = v["bandwidth"];
  // Without a "bandwidth" member the default-constructed value is used. Inside it, a "useDefault"
  // that isn't a boolean counts as false and raises no error.
  if (b.isNull()) return BandwidthOptimization();
  if (!b.isObject()) Bad(where, "\"bandwidth\" must be an object");
  return BandwidthOptimization(Unit(b, "type", where, 0, 3), b["useDefault"].isBool() && b["useDefault"].asBool(),
                               Unit(b, "limit", where, 0));
}

// The policy model of one role and its sub-roles: protocols, protocol sets,
// dispositions, yes lists, cloud-application sets and policies.
void SeedPolicies(IView& view, IRole& role, const Json::Value& doc, const std::string& where) {
  // Groups come before protocols because each protocol must name a group that exists.
  for (const Json::Value& g : List(doc, "protocolGroups", where)) {
    role.AddProtocolGroup(DatabaseText(Text(g, "name", where)), static_cast<std::int32_t>(Unit(g, "id", where, 0, 32767)));
  }
  for (const Json::Value& p : List(doc, "protocols", where)) {
    kstr::refcnt_ptr<IProtocolGroup> group;
    const std::uint32_t id = Unit(p, "group", where, 0, 32767);
    // Looks through the whole view, so a sub-role's protocol can join a group added by a role
    // above it. A missing "group" searches for id 0.
    for (auto it = view.GetAllObjects<IProtocolGroup>()->GetIterator(); !it.AtEnd() && !group; it.Next()) {
      if (static_cast<std::uint32_t>(it.Current()->GetGroupId()) == id) group = it.Current();
    }
    if (!group) Bad(where, "no protocol group " + std::to_string(id));
    kstr::refcnt_ptr<IProtocol> protocol = role.AddProtocol(group.get(), DatabaseText(Text(p, "name", where)),
                                                            static_cast<std::int32_t>(Unit(p, "id", where, 0, 32767)));
    for (const std::string& criterion : Texts(p, "criteria", where)) {
      // The criterion is stored as the bytes of its text, one element per byte.
      AddProtocolCriterion(*protocol, std::vector<unsigned char>(criterion.begin(), criterion.end()));
    }
  }
  if (doc.isMember("protocolSetTemplate")) AddProtocolSetTemplate(role, Text(doc["protocolSetTemplate"], "name", where));
  for (const Json::Value& s : List(doc, "protocolSets", where)) {
    AddProtocolSet(role, Text(s, "name", where), static_cast<IProtocolSet::Mode>(Unit(s, "mode", where, 0, 4)));
  }
  // An entry without "set" applies to the role's template, otherwise to the role's own set of that
  // name. Both must exist by now: category sets come from SeedRole, protocol sets from the loop
  // above.
  for (const Json::Value& e : List(doc, "categoryEntries", where)) {
    const std::string set = Text(e, "set", where, false);
    kstr::refcnt_ptr<IVersionedObject> owner;
    if (set.empty()) {
      owner = role.GetCategorySetTemplate();
    } else {
      owner = OwnNamed<ICategorySet>(view, role, set);
    }
    if (!owner) Bad(where, "no category set \"" + set + "\"");
    std::vector<std::int16_t> files;
    for (const Json::Value& f : List(e, "fileTypes", where)) {
      if (!f.isInt()) Bad(where, "\"fileTypes\" must be numbers");
      files.push_back(static_cast<std::int16_t>(f.asInt()));
    }
    SetCategoryDisposition(*owner, static_cast<std::uint16_t>(Unit(e, "category", where, 0, 65535)),
                           CategoryDisposition(Unit(e, "action", where, 0, 3), files,
                                               e["keywords"].isBool() && e["keywords"].asBool(), Bandwidth(e, where)));
  }
  for (const Json::Value& e : List(doc, "protocolEntries", where)) {
    const std::string set = Text(e, "set", where, false);
    kstr::refcnt_ptr<IVersionedObject> owner;
    if (set.empty()) {
      owner = GetProtocolSetTemplate(role);
    } else {
      owner = OwnNamed<IProtocolSet>(view, role, set);
    }
    if (!owner) Bad(where, "no protocol set \"" + set + "\"");
    // Same choice of owner as for categories, but the action is limited to 0 or 1. A "log" that
    // isn't a boolean counts as false.
    SetProtocolDisposition(*owner, static_cast<std::int16_t>(Unit(e, "protocol", where, 0, 32767)),
                           ProtocolDisposition(Unit(e, "action", where, 0, 1), e["log"].isBool() && e["log"].asBool(),
                                               Bandwidth(e, where)));
  }
  // Yes lists and cloud-application sets are created before the policies, whose periods refer to
  // them by name.
  for (const Json::Value& y : List(doc, "yesLists", where)) {
    AddYesList(role, Text(y, "name", where), Texts(y, "urls", where), Texts(y, "regexes", where));
  }
  for (const Json::Value& c : List(doc, "casbSets", where)) {
    kstr::refcnt_ptr<ICasbSet> set = AddCasbSet(role, Text(c, "name", where));
    for (const Json::Value& a : List(c, "apps", where)) {
      AddCasbApp(*set, CloudApplication(Text(a, "name", where), static_cast<std::int32_t>(Unit(a, "id", where, 0))),
                 Unit(a, "action", where, 0, 1));
    }
    for (const Json::Value& a : List(c, "types", where)) {
      AddCasbAppType(*set, CloudApplicationType(Text(a, "name", where), static_cast<std::int16_t>(Unit(a, "id", where, 0, 32767))),
                     Unit(a, "action", where, 0, 1));
    }
    for (const Json::Value& a : List(c, "riskLevels", where)) {
      AddCasbRiskLevel(*set, static_cast<std::int16_t>(Unit(a, "level", where, 0, 3)), Unit(a, "action", where, 0, 1));
    }
  }
  for (const Json::Value& p : List(doc, "policies", where)) {
    kstr::refcnt_ptr<IPolicy> policy = AddPolicy(role, Text(p, "name", where), p["default"].isBool() && p["default"].asBool());
    for (const Json::Value& q : List(p, "periods", where)) {
      const std::string target = Text(q, "target", where, false);
      kstr::refcnt_ptr<ITargetCriterion> t;
      if (!target.empty()) {
        // One name serves for two kinds of target. The category set is tried first, so it wins
        // over a yes list of the same name. With an empty name `t` stays null and the period is
        // added without a target.
        t = OwnNamed<ICategorySet>(view, role, target);
        if (!t) t = OwnNamed<IYesList>(view, role, target);
        if (!t) Bad(where, "no category set or yes list \"" + target + "\"");
      }
      const std::string protocols = Text(q, "protocolSet", where, false);
      // An empty name means that the period has no protocol set, while a name that isn't found is
      // an error. The cloud-application set below follows the same rule.
      kstr::refcnt_ptr<IProtocolSet> ps = protocols.empty() ? nullptr : OwnNamed<IProtocolSet>(view, role, protocols);
      if (!protocols.empty() && !ps) Bad(where, "no protocol set \"" + protocols + "\"");
      const std::string casb = Text(q, "casbSet", where, false);
      kstr::refcnt_ptr<ICasbSet> cs = casb.empty() ? nullptr : OwnNamed<ICasbSet>(view, role, casb);
      if (!casb.empty() && !cs) Bad(where, "no cloud-application set \"" + casb + "\"");
      // "days" is limited to 127, the largest value of seven bits. Start and end may reach 86400,
      // which is 24 times 3600, so a period can run to the end of the day. Missing values are 0.
      AddPolicyPeriod(*policy, t.get(), ps.get(), cs.get(), WeekDaysSet(Unit(q, "days", where, 0, 127)),
                      TimePeriod(Unit(q, "start", where, 0, 86400), Unit(q, "end", where, 0, 86400)));
    }
  }
  // Pairs sub-roles by position, not by name: the first JSON entry goes with the first role from
  // GetSubRoles, and so on. This depends on the collection keeping the order in which SeedRole
  // added them, so neither side may be sorted or filtered.
  const Json::Value& subs = List(doc, "subRoles", where);
  CollectionPtr<IRole> subRoles = role.GetSubRoles();
  auto it = subRoles->GetIterator();
  for (Json::ArrayIndex i = 0; i < subs.size() && !it.AtEnd(); ++i, it.Next()) {
    SeedPolicies(view, *it.Current(), subs[i], where + ".subRoles[" + std::to_string(i) + "]");
  }
}

// Searches the whole view and throws when nothing matches, so the result can be dereferenced at
// once.
kstr::refcnt_ptr<IPolicyException> ExceptionNamed(const IView& view, const std::string& name, const std::string& where) {
  for (auto it = view.GetAllObjects<IPolicyException>()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetName() == name) return it.Current();
  }
  Bad(where, "no policy exception \"" + name + "\"");
}

// Stricter than the inline isBool tests in SeedPolicies: a value of the wrong type is an error
// here and isn't read as false.
bool Flag(const Json::Value& v, const char* key, const std::string& where, bool def) {
  const Json::Value& x = v[key];
  if (x.isNull()) return def;
  if (!x.isBool()) Bad(where, std::string("\"") + key + "\" must be true or false");
  return x.asBool();
}

// "policyExceptions": [{"name", "block", "urls", "regexes", "enabled",
// "securityOverride", "expiry" (seconds, UTC), "referrer": {"urls",
// "regexes"}}], then "exceptionRules": [{"exception", "propagate",
// "canOverride"}] naming exceptions seeded so far.
void SeedExceptions(IView& view, IRole& role, const Json::Value& doc, const std::string& where) {
  const Json::Value& list = List(doc, "policyExceptions", where);
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    std::string at = where + ".policyExceptions[" + std::to_string(i) + "]";
    kstr::refcnt_ptr<IPolicyException> e = AddPolicyException(role, Text(list[i], "name", at));
    // An exception without flags allows, is enabled and doesn't override security.
    e->SetType(Flag(list[i], "block", at, false) ? IPolicyException::Block : IPolicyException::Allow);
    e->SetEnabled(Flag(list[i], "enabled", at, true));
    e->SetSecurityOverride(Flag(list[i], "securityOverride", at, false));
    // Without "expiry" the setter isn't called, so the exception isn't given an expiry time of 0.
    if (list[i].isMember("expiry")) e->SetExpiry(kstr::SysTime(Unit(list[i], "expiry", at, 0), 0));
    e->SetUrls(Texts(list[i], "urls", at));
    e->SetRegexs(Texts(list[i], "regexes", at));
    const Json::Value& r = list[i]["referrer"];
    if (!r.isNull()) {
      if (!r.isObject()) Bad(at, "\"referrer\" must be an object");
      AddReferrerUrl(*e, Texts(r, "urls", at), Texts(r, "regexes", at));
    }
  }
  const Json::Value& rules = List(doc, "exceptionRules", where);
  for (Json::ArrayIndex i = 0; i < rules.size(); ++i) {
    std::string at = where + ".exceptionRules[" + std::to_string(i) + "]";
    // Packs the two flags into bits: "propagate" alone gives 1, "canOverride" alone 2, both
    // together 3.
    const std::uint32_t flags = (Flag(rules[i], "propagate", at, false) ? 1u : 0u) |
                                (Flag(rules[i], "canOverride", at, false) ? 2u : 0u);
    AddPolicyExceptionRule(role, *ExceptionNamed(view, Text(rules[i], "exception", at), at), flags);
  }
}

// Applies the members that networks and directory objects have in common. Most are written only
// when present, so a client without them keeps what it was created with.
template <class C>
void SeedClient(const IView& view, C& client, const Json::Value& doc, const std::string& at) {
  const Json::Value& managing = doc["managingRole"];
  // Three cases are kept apart: a missing "managingRole" changes nothing, an explicit null clears
  // the role, and a text is looked up by name. isMember is needed because reading a missing member
  // also gives null.
  if (managing.isNull() && doc.isMember("managingRole")) {
    client.SetManagingRole(nullptr);
  } else if (!managing.isNull()) {
    client.SetManagingRole(RoleByName(view, Text(doc, "managingRole", at), at).get());
  }
  const Json::Value& forPolicy = doc["forPolicy"];
  if (!forPolicy.isNull() && !forPolicy.isBool()) Bad(at, "\"forPolicy\" must be true or false");
  // Only an explicit false is written; true and a missing value leave the client as it was
  // created.
  if (forPolicy.isBool() && !forPolicy.asBool()) client.SetForPolicy(false);
  if (doc.isMember("quotaTime")) SetClientRule(client, static_cast<std::uint16_t>(Unit(doc, "quotaTime", at, 0, 65535)));
  if (doc.isMember("overridePassword")) {
    SetClientRuleOverridePassword(client, kstr::MakePassword(Text(doc, "overridePassword", at)));
  }
  if (doc.isMember("accountOverride")) SetClientRuleAccountOverride(client, true, Unit(doc, "accountOverride", at, 0));
  // The exceptions must already exist, which is why SeedMembers seeds a role's exceptions before
  // its clients. Those of roles visited earlier can be named too.
  for (const std::string& name : Texts(doc, "exceptions", at)) AssignPolicyException(client, *ExceptionNamed(view, name, at));
  if (doc.isMember("policy")) {
    const std::string name = Text(doc, "policy", at);
    kstr::refcnt_ptr<IPolicy> policy;
    // Policies of the whole tree can be named, because SeedPolicies has finished for every role
    // before the first client is seeded.
    for (auto it = view.GetAllObjects<IPolicy>()->GetIterator(); !it.AtEnd() && !policy; it.Next()) {
      if (it.Current()->GetName() == name) policy = it.Current();
    }
    if (!policy) Bad(at, "no policy \"" + name + "\"");
    SetClientRulePolicy(client, policy.get());
  }
}

// Returns the first item with the number, or null so that the caller can search elsewhere or
// report it.
template <class T>
kstr::refcnt_ptr<T> Numbered(const CollectionPtr<T>& items, std::int32_t number) {
  for (auto it = items->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetExternalID() == number) return it.Current();
  }
  return kstr::refcnt_ptr<T>();
}

// Unlike Unit it has no default: a missing value is null, fails isInt and is refused. Negative
// numbers are accepted.
std::int32_t Signed(const Json::Value& v, const char* key, const std::string& where) {
  const Json::Value& x = v[key];
  if (!x.isInt()) Bad(where, std::string("\"") + key + "\" must be a 32-bit number");
  return x.asInt();
}

// Seeds one role's exceptions first, then the clients that use them, then file types before the
// extension sets that refer to them, and finally the links and sub-roles. `root` is passed down
// unchanged as the second place to look for categories and risk classes.
void SeedMembers(IView& view, IRole& role, IRole& root, const Json::Value& doc, const std::string& where) {
  SeedExceptions(view, role, doc, where);
  const Json::Value& nets = List(doc, "networks", where);
  for (Json::ArrayIndex i = 0; i < nets.size(); ++i) {
    std::string at = where + ".networks[" + std::to_string(i) + "]";
    std::string first = Text(nets[i], "first", at);
    // Without "last" the range starts and ends at the same address, so it covers a single host.
    std::string last = nets[i].isMember("last") ? Text(nets[i], "last", at) : first;
    kstr::refcnt_ptr<INetwork> n = AddNetwork(role, IPRange(first, last));
    SeedClient(view, *n, nets[i], at);
  }
  const Json::Value& dirs = List(doc, "directoryObjects", where);
  for (Json::ArrayIndex i = 0; i < dirs.size(); ++i) {
    std::string at = where + ".directoryObjects[" + std::to_string(i) + "]";
    kstr::refcnt_ptr<IDirectoryObject> d =
        AddDirectoryObject(role, Unit(dirs[i], "account", at, 0), Text(dirs[i], "path", at));
    SeedClient(view, *d, dirs[i], at);
  }
  const Json::Value& types = List(doc, "fileTypes", where);
  for (Json::ArrayIndex i = 0; i < types.size(); ++i) {
    std::string at = where + ".fileTypes[" + std::to_string(i) + "]";
    AddFileType(role, Signed(types[i], "number", at), Loc(Text(types[i], "name", at)));
  }
  const Json::Value& sets = List(doc, "fileExtensionSets", where);
  for (Json::ArrayIndex i = 0; i < sets.size(); ++i) {
    std::string at = where + ".fileExtensionSets[" + std::to_string(i) + "]";
    std::int32_t number = Signed(sets[i], "fileType", at);
    // Searches the whole view, so the set can belong to a file type of this role or of one seeded
    // before it.
    kstr::refcnt_ptr<IFileType> type = Numbered(view.GetAllObjects<IFileType>(), number);
    if (!type) Bad(at, "no file type " + std::to_string(number));
    std::vector<std::string> extensions;
    for (const Json::Value& e : List(sets[i], "extensions", at)) {
      if (!e.isString()) Bad(at, "\"extensions\" must be texts");
      extensions.push_back(e.asString());
    }
    AddFileExtensionSet(role, *type, extensions);
  }
  const Json::Value& links = List(doc, "riskClassLinks", where);
  for (Json::ArrayIndex i = 0; i < links.size(); ++i) {
    std::string at = where + ".riskClassLinks[" + std::to_string(i) + "]";
    std::int32_t cat = Signed(links[i], "category", at);
    std::int32_t rc = Signed(links[i], "riskClass", at);
    // The role's own categories come first, then those of the root; roles in between aren't
    // searched. The risk class is found the same way, independently, so a link may join a
    // sub-role's category to a risk class of the root.
    kstr::refcnt_ptr<ICategory> c = Numbered(role.GetCategories(), cat);
    if (!c) c = Numbered(root.GetCategories(), cat);
    kstr::refcnt_ptr<IRiskClass> r = Numbered(role.GetRiskClasses(), rc);
    if (!r) r = Numbered(root.GetRiskClasses(), rc);
    if (!c || !r) Bad(at, "no category " + std::to_string(cat) + " or risk class " + std::to_string(rc));
    const Json::Value& set = links[i]["set"];
    if (!set.isNull() && !set.isBool()) Bad(at, "\"set\" must be true or false");
    // A link without "set", or with null, counts as set; only an explicit false makes it
    // otherwise.
    AddCatToRC(role, *c, *r, set.isNull() || set.asBool());
  }
  const Json::Value& subs = List(doc, "subRoles", where);
  CollectionPtr<IRole> subRoles = role.GetSubRoles();
  auto it = subRoles->GetIterator();
  // Relies on the same pairing by position as SeedPolicies, so both walks reach the same role for
  // a given JSON entry.
  for (Json::ArrayIndex i = 0; i < subs.size() && !it.AtEnd(); ++i, it.Next()) {
    SeedMembers(view, *it.Current(), root, subs[i], where + ".subRoles[" + std::to_string(i) + "]");
  }
}

}  // namespace

// Insists on an object at the top, since the other methods look members up by name. Parser errors
// are passed on in the exception text.
Json::Value PolicySeeder::Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value doc;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &doc, &errors)) Bad("document", errors);
  if (!doc.isObject()) Bad("document", "must be an object");
  return doc;
}

// Writes to the store itself and not to a view, so these accounts don't depend on the check-in at
// the end of Seed.
void PolicySeeder::AddUsers(PolicyDB::SqlDatastore& store, const Json::Value& doc) {
  const Json::Value& users = List(doc, "users", "document");
  for (Json::ArrayIndex i = 0; i < users.size(); ++i) {
    std::string at = "users[" + std::to_string(i) + "]";
    store.AddUser(Text(users[i], "name", at), kstr::MakePassword(Text(users[i], "password", at)));
  }
}

// An explicit "logon" wins; without it the first user is taken. Whether a "logon" name is among
// the users is checked in LogonPassword, not here.
std::string PolicySeeder::LogonUser(const Json::Value& doc) {
  if (doc.isMember("logon")) return Text(doc, "logon", "document");
  const Json::Value& users = List(doc, "users", "document");
  if (users.empty()) Bad("document", "no users");
  return Text(users[0], "name", "users[0]");
}

// Returns the password of the first user whose name equals the logon name. Entries whose name
// isn't a text are passed over here, though AddUsers refuses them.
std::string PolicySeeder::LogonPassword(const Json::Value& doc) {
  std::string user = LogonUser(doc);
  for (const Json::Value& u : List(doc, "users", "document")) {
    if (u["name"].isString() && u["name"].asString() == user) return Text(u, "password", "users");
  }
  Bad("document", "the logon user is not among the users");
}

// The check-in is the last step, so a refused value leaves by exception before the view has been
// checked in. Settings, credentials and the role tree hang from the one web-filtering object
// created first.
void PolicySeeder::Seed(IView& view, const Json::Value& doc) {
  const Json::Value& wfDoc = doc["webFiltering"];
  if (!wfDoc.isObject()) Bad("document", "\"webFiltering\" must be an object");
  kstr::refcnt_ptr<IWebFiltering> wf = AddWebFiltering(view, Loc(Text(wfDoc, "name", "webFiltering")));
  const Json::Value& settings = List(wfDoc, "settings", "webFiltering");
  kstr::refcnt_ptr<ISettings> s = wf->GetSettings();
  for (Json::ArrayIndex i = 0; i < settings.size(); ++i) {
    std::string at = "webFiltering.settings[" + std::to_string(i) + "]";
    s->AddSetting(Text(settings[i], "name", at), SettingValue(settings[i]["value"], at));
  }
  const Json::Value& creds = List(wfDoc, "apiCredentials", "webFiltering");
  for (Json::ArrayIndex i = 0; i < creds.size(); ++i) {
    std::string at = "webFiltering.apiCredentials[" + std::to_string(i) + "]";
    wf->AddApiCredential(Text(creds[i], "user", at), kstr::MakePassword(Text(creds[i], "password", at)));
  }
  const Json::Value& root = wfDoc["rootRole"];
  if (!root.isObject()) Bad("webFiltering", "\"rootRole\" must be an object");
  kstr::refcnt_ptr<IRole> rootRole = wf->AddRootRole(Loc(Text(root, "name", "webFiltering.rootRole")));
  // The three walks must keep this order, and each covers the whole tree before the next begins.
  // SeedPolicies needs the category sets from SeedRole, and SeedMembers lets a client of the root
  // name a policy of a sub-role, which wouldn't exist yet if each role were finished in one go.
  SeedRole(*rootRole, root, "webFiltering.rootRole");
  SeedPolicies(view, *rootRole, root, "webFiltering.rootRole");
  SeedMembers(view, *rootRole, *rootRole, root, "webFiltering.rootRole");
  for (const Json::Value& s : List(wfDoc, "sanctionedApps", "webFiltering")) {
    std::vector<SanctionedApp> apps;
    for (const Json::Value& a : List(s, "apps", "webFiltering.sanctionedApps")) {
      // A "selected" that is missing or isn't a boolean counts as false, while the name and id are
      // required texts.
      apps.emplace_back(Text(a, "name", "webFiltering.sanctionedApps"), Text(a, "id", "webFiltering.sanctionedApps"),
                        a["selected"].isBool() && a["selected"].asBool());
    }
    AddSanctionedAppsSetting(*wf, Texts(s, "domains", "webFiltering.sanctionedApps"), apps);
  }
  view.Checkin();
}

}  // namespace kxpeers
