/*
 * Adds clients, file types and risk-class links to the role. Network and DirectoryObject create a
 * client, apply its managing role and policy flag through Assign, then store it in m_lastClient,
 * which QuotaRule and other client calls use. Objects are looked up by name or external number,
 * and a failed lookup throws std::invalid_argument.
 */
#include <stdexcept>

#include "ICatToRC.h"
#include "IClient.h"
#include "IFileType.h"
#include "IWebFiltering.h"
#include "RoleBuilder.h"

namespace kxtest {

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;

namespace {

kstr::refcnt_ptr<IRole> RoleNamed(const IView& view, const std::string& name) {
  for (auto it = view.GetAllObjects<IRole>()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetName() == name) return it.Current();
  }
  throw std::invalid_argument("no role \"" + name + "\"");
}

// Returns null when nothing matches, unlike RoleNamed, so that InRoleOrRoot can go on to a second
// list.
template <class T>
kstr::refcnt_ptr<T> ByNumber(const CollectionPtr<T>& items, std::int32_t number) {
  for (auto it = items->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetExternalID() == number) return it.Current();
  }
  return kstr::refcnt_ptr<T>();
}

// The member pointer `list` picks which collection to search, so the same code serves categories
// and risk classes, first on the given role and then on the root role.
template <class T>
kstr::refcnt_ptr<T> InRoleOrRoot(const IView& view, const IRole& role, std::int32_t number, const char* what,
                                 CollectionPtr<T> (IRole::*list)() const) {
  kstr::refcnt_ptr<T> found = ByNumber((role.*list)(), number);
  if (!found) found = ByNumber((view.GetGlobalContext().GetExtension<IWebFiltering>()->GetRootRole().get()->*list)(), number);
  if (!found) throw std::invalid_argument(std::string("no ") + what + " " + std::to_string(number));
  return found;
}

template <class C>
void Assign(const IView& view, C& client, const std::string& managingRole, bool forPolicy) {
  // An empty name matches neither branch and leaves the managing role as the client was created
  // with. The marker is compared as text, so a role really named "(none)" cannot be chosen here.
  if (managingRole == RoleBuilder::kNoRole) {
    client.SetManagingRole(nullptr);
  } else if (!managingRole.empty()) {
    client.SetManagingRole(RoleNamed(view, managingRole).get());
  }
  if (!forPolicy) client.SetForPolicy(false);
}

}  // namespace

RoleBuilder& RoleBuilder::Network(const std::string& first, const std::string& last, const std::string& managingRole,
                                  bool forPolicy) {
  kstr::refcnt_ptr<INetwork> n = AddNetwork(*m_role, IPRange(first, last));
  // The client already exists at this point. If the managing role is unknown, Assign throws, the
  // client stays in the seed and m_lastClient still points to the previous one.
  Assign(*m_view, *n, managingRole, forPolicy);
  m_lastClient = n;
  return *this;
}

RoleBuilder& RoleBuilder::DirectoryObject(std::uint32_t account, const std::string& path,
                                          const std::string& managingRole, bool forPolicy) {
  kstr::refcnt_ptr<IDirectoryObject> d = AddDirectoryObject(*m_role, account, path);
  Assign(*m_view, *d, managingRole, forPolicy);
  m_lastClient = d;
  return *this;
}

RoleBuilder& RoleBuilder::QuotaRule(std::uint16_t quotaMinutes) {
  if (!m_lastClient) throw std::invalid_argument("QuotaRule: no client added yet");
  SetClientRule(*m_lastClient, quotaMinutes);
  return *this;
}

RoleBuilder& RoleBuilder::Precedence(std::uint32_t precedence) {
  m_role->SetPrecedence(precedence);
  return *this;
}

RoleBuilder& RoleBuilder::FileType(std::int32_t number, const std::string& name) {
  AddFileType(*m_role, number, kstr::LocString(kstr::LangID(), name));
  return *this;
}

RoleBuilder& RoleBuilder::FileExtensions(std::int32_t number, const std::vector<std::string>& extensions) {
  kstr::refcnt_ptr<IFileType> type;
  for (auto it = m_view->GetAllObjects<IFileType>()->GetIterator(); !it.AtEnd() && !type; it.Next()) {
    if (it.Current()->GetExternalID() == number) type = it.Current();
  }
  if (!type) throw std::invalid_argument("no file type " + std::to_string(number));
  AddFileExtensionSet(*m_role, *type, extensions);
  return *this;
}

RoleBuilder& RoleBuilder::CatToRC(std::int32_t category, std::int32_t riskClass, bool set) {
  // Each number is resolved on its own, so one link can join the root role's category 54 to a risk
  // class of this role. Both are found before the link is added, so a missing one adds nothing.
  kstr::refcnt_ptr<ICategory> c = InRoleOrRoot(*m_view, *m_role, category, "category", &IRole::GetCategories);
  kstr::refcnt_ptr<IRiskClass> r = InRoleOrRoot(*m_view, *m_role, riskClass, "risk class", &IRole::GetRiskClasses);
  AddCatToRC(*m_role, *c, *r, set);
  return *this;
}

}  // namespace kxtest
