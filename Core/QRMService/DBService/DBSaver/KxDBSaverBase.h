#ifndef KXDBSAVERBASE_H
#define KXDBSAVERBASE_H

#include "IRole.h"
#include "IView.h"
#include "IWebFiltering.h"

// A sub-saver of the database saver: Save writes its list into the view (it
// commits nothing and catches nothing); SendAlerts runs after the commit.
// Both do nothing here.
class KxDBSaverBase {
 public:
  KxDBSaverBase() = default;
  virtual ~KxDBSaverBase() = default;
  KxDBSaverBase(const KxDBSaverBase&) = delete;
  KxDBSaverBase& operator=(const KxDBSaverBase&) = delete;

  virtual void Save(kstr::PolicyBroker::IViewPtr /*view*/) {}
  virtual void SendAlerts() const {}

  // The view's web-filtering root and its root role; kstr::InvalidState
  // when the model lacks them.
  static kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IWebFiltering> WebFilteringOf(
      const kstr::PolicyBroker::IView& view);
  static kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRole> RootRoleOf(const kstr::PolicyBroker::IView& view);
};

#endif
