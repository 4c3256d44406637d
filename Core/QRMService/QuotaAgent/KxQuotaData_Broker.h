#ifndef KXQUOTADATA_BROKER_H
#define KXQUOTADATA_BROKER_H

#include "KxQuotaData.h"

// The quota configuration loaded from the policy broker: users, groups and
// domains from the directory objects of every role, networks from their
// networks (each through its client rule), and the interval and default time
// from two settings. Each part is reloaded whole when the broker reports a
// change of its objects (68, 67, 78); a failed load keeps the previous part
// and goes to the broker agent's HandleException.
//
// Loads run on the constructing thread and on the broker agent's
// notification thread, each under the broker agent's view lock.
class KxQuotaData_Broker : public KxQuotaData {
 public:
  explicit KxQuotaData_Broker(kstr::diag::KxLogger* logger);
  ~KxQuotaData_Broker() override;

  virtual void LoadDirObjects();
  virtual void LoadNetworkObjects();
  virtual void LoadOtherObjects();

 private:
  bool m_registered = false;
};

#endif
