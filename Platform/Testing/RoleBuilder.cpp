/*
 * Turns chained calls into direct edits of the seed view, each method returning the same builder.
 * Categories, sub-roles, category sets and risk classes are added through the held role, while
 * settings and API credentials go through the view's global context. Categories are found by a
 * linear scan over their external numbers, and a number that is not found throws before the call
 * changes anything.
 */
#include "RoleBuilder.h"

#include <stdexcept>

#include "IRoleRecategorized.h"
#include "IWebFiltering.h"

namespace kxtest {

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;

namespace {
kstr::LocString Loc(const std::string& s) { return kstr::LocString(kstr::LangID(), s); }
}  // namespace

RoleBuilder::RoleBuilder(IViewPtr view, kstr::refcnt_ptr<IRole> role)
    : m_view(std::move(view)), m_role(std::move(role)) {}

RoleBuilder& RoleBuilder::Category(std::int32_t number, const std::string& name, std::int32_t parent) {
  kstr::refcnt_ptr<ICategory> parentCat;
  // A negative number means no parent, while 0 is looked up like any other. For Category(55,
  // "Online Games", 54) the scan must find 54 in this role, so a parent has to be added before its
  // children.
  if (parent >= 0) {
    for (auto it = m_role->GetCategories()->GetIterator(); !it.AtEnd() && !parentCat; it.Next()) {
      if (it.Current()->GetExternalID() == parent) parentCat = it.Current();
    }
    if (!parentCat) {
      throw std::invalid_argument("role \"" + m_role->GetName() + "\" has no category " + std::to_string(parent));
    }
  }
  m_role->AddCategory(parentCat.get(), Loc(name), number);
  return *this;
}

RoleBuilder& RoleBuilder::SubRole(const std::string& name) {
  m_role->AddSubRole(Loc(name));
  return *this;
}

RoleBuilder& RoleBuilder::CategorySet(const std::string& name, ICategorySet::Mode mode) {
  m_role->AddCategorySet(Loc(name), mode);
  return *this;
}

RoleBuilder& RoleBuilder::RiskClass(std::int32_t number, const std::string& name) {
  m_role->AddRiskClass(Loc(name), number);
  return *this;
}

RoleBuilder& RoleBuilder::Setting(const std::string& name, const kstr::Any& value) {
  m_view->GetGlobalContext().GetExtension<IWebFiltering>()->GetSettings()->AddSetting(name, value);
  return *this;
}

RoleBuilder& RoleBuilder::ApiCredential(const std::string& user, const kstr::Password& password) {
  m_view->GetGlobalContext().GetExtension<IWebFiltering>()->AddApiCredential(user, password);
  return *this;
}

namespace {
// Returns the first match and throws instead of returning null, so callers use the result
// unchecked.
kstr::refcnt_ptr<ICategory> CategoryOf(const IRole& role, std::int32_t number) {
  for (auto it = role.GetCategories()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetExternalID() == number) return it.Current();
  }
  throw std::invalid_argument("role \"" + role.GetName() + "\" has no category " + std::to_string(number));
}
}  // namespace

RoleBuilder& RoleBuilder::CategoryDetails(std::int32_t number, std::uint16_t hierarchy, std::uint16_t reputation,
                                          const std::string& description) {
  kstr::refcnt_ptr<ICategory> c = CategoryOf(*m_role, number);
  c->SetHierarchy(hierarchy);
  c->SetReputation(reputation);
  // An empty text leaves the present description alone, so this call cannot clear one.
  if (!description.empty()) c->SetDescription(description);
  return *this;
}

RoleBuilder& RoleBuilder::RecategorizedUrl(std::int32_t number, const std::vector<std::string>& urls,
                                           const std::vector<std::string>& regexs) {
  // The role's own category of that number, else any role's.
  kstr::refcnt_ptr<ICategory> c;
  // The exception from CategoryOf serves as the "not in this role" signal that starts the search
  // over the whole view.
  try {
    c = CategoryOf(*m_role, number);
  } catch (const std::invalid_argument&) {
    for (auto it = m_view->GetAllObjects<ICategory>()->GetIterator(); !it.AtEnd() && !c; it.Next()) {
      if (it.Current()->GetExternalID() == number) c = it.Current();
    }
    // Rethrows the error from CategoryOf, so the message names only this role although every
    // role's categories were searched.
    if (!c) throw;
  }
  kstr::refcnt_ptr<IRecategorizedUrl> r = AddRecategorizedUrl(*m_role, c.get());
  for (const std::string& u : urls) r->AddUrl(u);
  for (const std::string& x : regexs) r->AddRegex(x);
  return *this;
}

}  // namespace kxtest
