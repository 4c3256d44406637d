/*
 * Declares a server manager that keeps its state in memory for the life of the process. The two
 * sets and two maps share one mutex, and their key types decide what counts as a duplicate: a set
 * refuses an exact repeat, while a map entry is overwritten by the next value for its key.
 */
#ifndef KXSIMSERVERMANAGER_H
#define KXSIMSERVERMANAGER_H

#include <map>
#include <set>
#include <tuple>

#include "KxServerManagerBase.h"
#include "KxSimService.h"

// The simulated server manager: remembers service instances, addresses,
// installed applications and the last health report; servers of a kind
// come from the store's "servers", application ids from "applications".
class KxSimServerManager : public KxSimService<KxServerManagerBase> {
 public:
  static KxSimServerManager& Instance();

  KxErrorCode AddServiceInstance(const KxWString& name, uint32_t ipv4, const KxWString& uid) override;
  KxErrorCode RemoveServiceInstance(const KxWString& name, uint32_t ipv4, const KxWString& uid) override;
  KxErrorCode RegisterServiceAddress(const KxWString& name, const KxObjectAddress_wt& address,
                                     const KxWString& uid) override;
  KxErrorCode DeregisterServiceAddress(const KxWString& name, const KxObjectAddress_wt& address,
                                       const KxWString& uid) override;
  KxErrorCode ReportHealth(const KxWString& uid, const std::vector<KxHealthDataItem_t>& items) override;
  KxErrorCode StartServer(const KxWString& name, const KxObjectAddress_wt& address, const KxWString& uid) override;
  KxErrorCode StopServer(const KxWString& name, const KxObjectAddress_wt& address, const KxWString& uid) override;
  KxErrorCode GetApplicationUid(const KxWString& appName, uint32_t ipv4, KxWString& uid) override;
  KxErrorCode InstallApplication(const KxWString& appName, uint32_t ipv4, const KxWString& uid) override;
  KxErrorCode RemoveApplication(const KxWString& appName, uint32_t ipv4, const KxWString& uid) override;
  KxErrorCode GetServers(const KxWString& kind, std::vector<KxServer_wt>& servers) override;

  // For tests: the items of the latest ReportHealth for this uid, or an empty list.
  std::vector<KxHealthDataItem_t> LastHealth(const KxWString& uid);
  bool HasAddress(const KxWString& name, const KxWString& uid);
  // Overrides the base's virtual Reset, so a reset through a base reference clears this state too.
  void Reset() override;

 private:
  // Guards the four containers below; hold it for any access to them.
  std::mutex m_stateMutex;
  // Name, IPv4 address and uid, compared as a whole.
  std::set<std::tuple<KxWString, uint32_t, KxWString>> m_instances;
  std::set<std::tuple<KxWString, uint32_t, KxWString>> m_applications;
  // Keyed by name and uid, so a pair has at most one address.
  std::map<std::pair<KxWString, KxWString>, KxObjectAddress_wt> m_addresses;
  std::map<KxWString, std::vector<KxHealthDataItem_t>> m_health;
};

#endif
