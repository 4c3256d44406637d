#ifndef KXSIMCONFIGSERVICES_H
#define KXSIMCONFIGSERVICES_H

// The smaller simulated services, each reading its part of the store.

#include <list>

#include "KxAlertingServiceBase.h"
#include "KxArbiterConfigBase.h"
#include "KxDirectoryServiceBase.h"
#include "KxFeedbackBase.h"
#include "KxQRMConfigurationBase.h"
#include "KxQrmServerPortConfigBase.h"
#include "KxSimService.h"

// "qrmInfo" by unique id; an unknown id answers KX_SIM_NOT_FOUND.
class KxSimQRMConfiguration : public KxSimService<KxQRMConfigurationBase> {
 public:
  static KxSimQRMConfiguration& Instance();
  KxErrorCode GetQRMInfo(const KxWString& uid, KxQRMInfo_wt& info) override;
  KxErrorCode SetQRMInfo(const KxWString& uid, const KxQRMInfo_wt& info) override;
};

// Keeps the last port list of each server.
class KxSimPortConfig : public KxSimService<KxQrmServerPortConfigBase> {
 public:
  static KxSimPortConfig& Instance();
  KxErrorCode SetServerPorts(const KxWString& uid, const std::vector<KxQrmServerPortInfo_wt>& ports) override;
  std::vector<KxQrmServerPortInfo_wt> Ports(const KxWString& uid);
  void Reset() override;

 private:
  std::map<KxWString, std::vector<KxQrmServerPortInfo_wt>> m_ports;
};

class KxSimFeedback : public KxSimService<KxFeedbackBase> {
 public:
  static KxSimFeedback& Instance();
  KxErrorCode UninstallNotice(const KxWString& uid) override;
};

// Keeps every alert raised.
class KxSimAlerting : public KxSimService<KxAlertingServiceBase> {
 public:
  struct Alert {
    KxWString alertId, messageId;
    std::list<KxWString> parameters, productModes;
  };
  static KxSimAlerting& Instance();
  KxErrorCode RaiseAlert(const KxWString& alertId, const KxWString& messageId, const std::list<KxWString>& parameters,
                         const std::list<KxWString>& productModes) override;
  std::vector<Alert> Alerts();
  void Reset() override;

 private:
  std::vector<Alert> m_alerts;
};

// "directory": groups by user path, qualified names by user; an unknown
// user has no groups and is its own qualified name.
class KxSimDirectoryService : public KxSimService<KxDirectoryServiceCacheBase> {
 public:
  static KxSimDirectoryService& Instance();
  KxErrorCode GetUserGroups(const KxWString& userPath, std::vector<KxWString>& groups) override;
  int QualifyUser(const KxWString& user, KxWString& qualified) override;
};

// "arbiter": brokers and the connection record.
class KxSimArbiterConfig : public KxSimService<KxArbiterConfigBase> {
 public:
  static KxSimArbiterConfig& Instance();
  int GetBrokerInstances(BrokerPriorityList_wt& brokers) override;
  int GetConnectionInfo(ConnectionInfo_wt& info) override;
};

constexpr KxErrorCode KX_SIM_NOT_FOUND = 0x31970011;

#endif
