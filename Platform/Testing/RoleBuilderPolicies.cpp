/*
 * Adds policies, their periods, category, protocol and cloud-application sets, yes lists and
 * sanctioned apps to a test model. Calls chain because the methods return the builder itself, and
 * references between objects are given by name or number and looked up in the view, so whatever a
 * call refers to has to be added before it. Two pieces of state link calls: Policy() leaves its
 * result in m_lastPolicy for the Period() calls that follow, and PolicyRule() acts on
 * m_lastClient. A reference that cannot be resolved ends in std::invalid_argument, so a mistyped
 * name stops the test during seeding.
 */
#include <stdexcept>

#include "IWebFiltering.h"
#include "IYesList.h"
#include "RoleBuilder.h"

namespace kxtest {

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;

namespace {

// Returns the first match, or a null pointer when nothing matches. Unlike InRole() it does not
// throw, which lets PolicyRule() try a second collection.
template <class T>
kstr::refcnt_ptr<T> Named(const CollectionPtr<T>& items, const std::string& name) {
  for (auto it = items->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetName() == name) return it.Current();
  }
  return kstr::refcnt_ptr<T>();
}

// This role's object of type T named `name`.
template <class T>
kstr::refcnt_ptr<T> InRole(const IView& view, const IRole& role, const std::string& name) {
  // The view holds objects of every role, so the owner's ID decides; two roles may use the same
  // name without being mixed up.
  for (auto it = view.GetAllObjects<T>()->GetIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<T> t = it.Current();
    // An object without an owner is passed over, not dereferenced.
    IVersionedObjectPtr owner = t->GetOwner();
    if (owner && owner->GetID() == role.GetID() && t->GetName() == name) return t;
  }
  // Throwing here means the result is never null, so callers dereference it directly.
  throw std::invalid_argument("no " + std::string(typeid(T).name()) + " \"" + name + "\" in role " + role.GetName());
}

// An empty set name selects the role's template instead of a named set. The two are different
// types, hence the common base as the return type.
kstr::refcnt_ptr<IVersionedObject> CategoryOwner(const IView& view, const IRole& role, const std::string& set) {
  if (set.empty()) {
    kstr::refcnt_ptr<ICategorySetTemplate> t = role.GetCategorySetTemplate();
    if (!t) throw std::invalid_argument("the role has no category-set template");
    return t;
  }
  return InRole<ICategorySet>(view, role, set);
}

// Same rule as CategoryOwner(): "" means the role's protocol-set template, which must already
// exist, and other names mean a set owned by this role.
kstr::refcnt_ptr<IVersionedObject> ProtocolOwner(const IView& view, const IRole& role, const std::string& set) {
  if (set.empty()) {
    kstr::refcnt_ptr<IProtocolSetTemplate> t = GetProtocolSetTemplate(role);
    if (!t) throw std::invalid_argument("the role has no protocol-set template");
    return t;
  }
  return InRole<IProtocolSet>(view, role, set);
}

}  // namespace

// The new policy replaces the remembered one, so later Period() calls go to it and no longer to
// the policy before.
RoleBuilder& RoleBuilder::Policy(const std::string& name, bool isDefault) {
  m_lastPolicy = AddPolicy(*m_role, name, isDefault);
  return *this;
}

// Adds a period to the policy of the latest Policy() call. An empty target, protocol set or cloud
// set is passed on as null; a name that is given must exist in this role.
RoleBuilder& RoleBuilder::Period(const std::string& target, const std::string& protocolSet,
                                 const std::string& casbSet, std::uint32_t days, std::uint32_t start,
                                 std::uint32_t end) {
  if (!m_lastPolicy) throw std::invalid_argument("Period: no policy added yet");
  kstr::refcnt_ptr<ITargetCriterion> t;
  if (!target.empty()) {
    // Category sets are tried before yes lists, so a category set wins when both carry the name.
    // The search is written out because InRole() would throw on a miss, before the yes lists had
    // their turn.
    for (auto it = m_view->GetAllObjects<ICategorySet>()->GetIterator(); !it.AtEnd() && !t; it.Next()) {
      IVersionedObjectPtr owner = it.Current()->GetOwner();
      if (owner && owner->GetID() == m_role->GetID() && it.Current()->GetName() == target) t = it.Current();
    }
    // Last place to look: a target that is neither kind of object throws from here, and the
    // message names the yes-list type.
    if (!t) t = InRole<IYesList>(*m_view, *m_role, target);
  }
  kstr::refcnt_ptr<IProtocolSet> p = protocolSet.empty() ? nullptr : InRole<IProtocolSet>(*m_view, *m_role, protocolSet);
  kstr::refcnt_ptr<ICasbSet> c = casbSet.empty() ? nullptr : InRole<ICasbSet>(*m_view, *m_role, casbSet);
  AddPolicyPeriod(*m_lastPolicy, t.get(), p.get(), c.get(), WeekDaysSet(days), TimePeriod(start, end));
  return *this;
}

// Points the rule of the latest client at a policy, so a client has to be added first.
RoleBuilder& RoleBuilder::PolicyRule(const std::string& policy) {
  if (!m_lastClient) throw std::invalid_argument("PolicyRule: no client added yet");
  // The role's own policies come first because roles may reuse names: with "Policy0" in two roles,
  // each gets its own. Only then is the whole view searched.
  kstr::refcnt_ptr<IPolicy> p = Named(m_role->GetPolicies(), policy);
  if (!p) p = Named(m_view->GetAllObjects<IPolicy>(), policy);
  if (!p) throw std::invalid_argument("no policy \"" + policy + "\"");
  SetClientRulePolicy(*m_lastClient, p.get());
  return *this;
}

RoleBuilder& RoleBuilder::CategorySetTemplate(const std::string& name) {
  m_role->AddCategorySetTemplate(kstr::LocString(kstr::LangID(), name));
  return *this;
}

// With set "" the entry goes into the role's template, so CategorySetTemplate() has to come
// earlier in the chain.
RoleBuilder& RoleBuilder::CategoryEntry(const std::string& set, std::uint16_t category, const CategoryDisposition& d) {
  SetCategoryDisposition(*CategoryOwner(*m_view, *m_role, set), category, d);
  return *this;
}

RoleBuilder& RoleBuilder::ProtocolSet(const std::string& name, IProtocolSet::Mode mode) {
  AddProtocolSet(*m_role, name, mode);
  return *this;
}

RoleBuilder& RoleBuilder::ProtocolSetTemplate(const std::string& name) {
  AddProtocolSetTemplate(*m_role, name);
  return *this;
}

RoleBuilder& RoleBuilder::ProtocolEntry(const std::string& set, std::int16_t protocol, const ProtocolDisposition& d) {
  SetProtocolDisposition(*ProtocolOwner(*m_view, *m_role, set), protocol, d);
  return *this;
}

RoleBuilder& RoleBuilder::ProtocolGroup(std::int16_t id, const std::string& name) {
  AddProtocolGroup(*m_role, id, name);
  return *this;
}

// A negative group means no group and skips the search, while 0 is looked up like other numbers. A
// group found in the view is accepted whichever role owns it.
RoleBuilder& RoleBuilder::Protocol(std::int16_t id, const std::string& name, std::int32_t group) {
  kstr::refcnt_ptr<IProtocolGroup> g;
  if (group >= 0) {
    for (auto it = m_view->GetAllObjects<IProtocolGroup>()->GetIterator(); !it.AtEnd() && !g; it.Next()) {
      if (it.Current()->GetGroupId() == group) g = it.Current();
    }
    if (!g) throw std::invalid_argument("no protocol group " + std::to_string(group));
  }
  AddProtocol(*m_role, id, name, g.get());
  return *this;
}

RoleBuilder& RoleBuilder::YesList(const std::string& name, const std::vector<std::string>& urls,
                                  const std::vector<std::string>& regexs) {
  AddYesList(*m_role, name, urls, regexs);
  return *this;
}

RoleBuilder& RoleBuilder::CasbSet(const std::string& name) {
  AddCasbSet(*m_role, name);
  return *this;
}

// The set must belong to this role. An empty name has no template meaning here, unlike in
// ProtocolEntry(); it is searched for as it stands.
RoleBuilder& RoleBuilder::CasbApp(const std::string& set, const std::string& app, std::int32_t id,
                                  std::uint32_t action) {
  AddCasbApp(*InRole<ICasbSet>(*m_view, *m_role, set), CloudApplication(app, id), action);
  return *this;
}

RoleBuilder& RoleBuilder::CasbAppType(const std::string& set, const std::string& type, std::int16_t id,
                                      std::uint32_t action) {
  AddCasbAppType(*InRole<ICasbSet>(*m_view, *m_role, set), CloudApplicationType(type, id), action);
  return *this;
}

RoleBuilder& RoleBuilder::CasbRiskLevel(const std::string& set, std::int16_t level, std::uint32_t action) {
  AddCasbRiskLevel(*InRole<ICasbSet>(*m_view, *m_role, set), level, action);
  return *this;
}

// Written to the web-filtering extension of the global context, not to m_role, so the role this
// builder stands for makes no difference.
RoleBuilder& RoleBuilder::SanctionedApps(const std::vector<std::string>& domains,
                                         const std::vector<SanctionedApp>& apps) {
  AddSanctionedAppsSetting(*m_view->GetGlobalContext().GetExtension<IWebFiltering>(), domains, apps);
  return *this;
}

}  // namespace kxtest
