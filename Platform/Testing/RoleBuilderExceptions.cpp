/*
 * Builds policy exceptions and ties them to roles and clients. PolicyException creates one;
 * ExceptionRule and AssignException later find it again by name through the view, so it may have
 * been added by another builder. The calls that act on a client use the one remembered in
 * m_lastClient, so a client must be added through this builder first.
 */
#include <stdexcept>

#include "ClearPassword.h"
#include "IClient.h"
#include "IPolicyException.h"
#include "IWebFiltering.h"
#include "RoleBuilder.h"

namespace kxtest {

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;

namespace {

// When several exceptions share a name, the first in the view's iteration order is taken.
kstr::refcnt_ptr<IPolicyException> ExceptionNamed(const IView& view, const std::string& name) {
  for (auto it = view.GetAllObjects<IPolicyException>()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetName() == name) return it.Current();
  }
  throw std::invalid_argument("no policy exception \"" + name + "\"");
}

IClient& LastClient(const kstr::refcnt_ptr<IClient>& client) {
  if (!client) throw std::invalid_argument("no client added yet");
  return *client;
}

}  // namespace

RoleBuilder& RoleBuilder::PolicyException(const Exception& e) {
  kstr::refcnt_ptr<IVersionedObject> parent = m_role;
  // The parent decides who owns the exception; the role is replaced here by the web-filtering root
  // object.
  if (e.parentNotRole) parent = m_view->GetGlobalContext().GetExtension<IWebFiltering>();
  kstr::refcnt_ptr<IPolicyException> x = AddPolicyException(*parent, e.name);
  x->SetType(e.block ? IPolicyException::Block : IPolicyException::Allow);
  x->SetEnabled(e.enabled);
  x->SetSecurityOverride(e.securityOverride);
  x->SetExpiry(e.expiry);
  x->SetUrls(e.urls);
  x->SetRegexs(e.regexs);
  // The flag alone decides: referrer texts given while it is false are ignored.
  if (e.referrer) AddReferrerUrl(*x, e.referrerUrls, e.referrerRegexs);
  return *this;
}

RoleBuilder& RoleBuilder::ExceptionRule(const std::string& exception, std::uint32_t flags) {
  AddPolicyExceptionRule(*m_role, *ExceptionNamed(*m_view, exception), flags);
  return *this;
}

RoleBuilder& RoleBuilder::AssignException(const std::string& exception) {
  // C++ does not fix the order of these two lookups, so if both the client and the exception are
  // missing, either error may be thrown.
  AssignPolicyException(LastClient(m_lastClient), *ExceptionNamed(*m_view, exception));
  return *this;
}

RoleBuilder& RoleBuilder::OverridePassword(const std::string& password) {
  SetClientRuleOverridePassword(LastClient(m_lastClient), kstr::MakePassword(password));
  return *this;
}

RoleBuilder& RoleBuilder::AccountOverride(std::uint32_t timeoutSeconds, bool on) {
  SetClientRuleAccountOverride(LastClient(m_lastClient), on, timeoutSeconds);
  return *this;
}

}  // namespace kxtest
