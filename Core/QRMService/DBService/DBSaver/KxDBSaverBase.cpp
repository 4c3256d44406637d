/*
 * Finds a view's web-filtering root and, through it, the root role. A null result becomes
 * kstr::InvalidState here, so the sub-savers and KxDBSaver can use the returned pointers without
 * checking them.
 */
#include "KxDBSaverBase.h"

#include "BasicException.h"

namespace MXE = kstr::PolicyBroker::MXE;

kstr::refcnt_ptr<MXE::IWebFiltering> KxDBSaverBase::WebFilteringOf(const kstr::PolicyBroker::IView& view) {
  kstr::refcnt_ptr<MXE::IWebFiltering> wf = view.GetGlobalContext().GetExtension<MXE::IWebFiltering>();
  if (!wf) throw kstr::InvalidState("KxDBSaverBase", "The broker holds no web-filtering root");
  return wf;
}

kstr::refcnt_ptr<MXE::IRole> KxDBSaverBase::RootRoleOf(const kstr::PolicyBroker::IView& view) {
  kstr::refcnt_ptr<MXE::IRole> role = WebFilteringOf(view)->GetRootRole();
  if (!role) throw kstr::InvalidState("KxDBSaverBase", "The broker holds no root role");
  return role;
}
