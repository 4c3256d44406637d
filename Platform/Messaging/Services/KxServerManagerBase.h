#ifndef KXSERVERMANAGERBASE_H
#define KXSERVERMANAGERBASE_H

#include <cstdint>
#include <vector>

#include "KxObjectAddress.h"
#include "KxService.h"

// One health item of a server's report.
struct KxHealthDataItem_t {
  KxWString key;
  KxWString value;
  bool operator==(const KxHealthDataItem_t& o) const { return key == o.key && value == o.value; }
  bool operator!=(const KxHealthDataItem_t& o) const { return !(*this == o); }
};

// A server the policy server knows.
struct KxServer_wt {
  enum State { RUNNING = 0, NOT_RUNNING = 1, NOT_RESPONDING = 2 };
  KxWString name;
  KxWString uid;
  uint32_t ip = 0;  // host order
  State state = NOT_RUNNING;
  std::vector<uint32_t> altIps;
  std::vector<KxHealthDataItem_t> healthData;
};

// Codes the server manager answers for repeated installs and removals.
constexpr KxErrorCode KX_SM_ALREADY_INSTALLED = 0x31970001;
constexpr KxErrorCode KX_SM_NOT_INSTALLED = 0x31970002;

// The policy server's register of servers and service instances (service
// "KxServerManager"). Unique ids are texts. Callback keys: "Connection",
// "Start", "Stop", "StateChange".
class KxServerManagerBase : public KxService {
 public:
  static KxString GetServiceName() { return "KxServerManager"; }
  KxString GetName() override { return GetServiceName(); }

  // KX_SM_ALREADY_INSTALLED when the instance is known already.
  virtual KxErrorCode AddServiceInstance(const KxWString& name, uint32_t ipv4, const KxWString& uid) = 0;
  // KX_SM_NOT_INSTALLED when it is not known.
  virtual KxErrorCode RemoveServiceInstance(const KxWString& name, uint32_t ipv4, const KxWString& uid) = 0;
  virtual KxErrorCode RegisterServiceAddress(const KxWString& name, const KxObjectAddress_wt& address,
                                             const KxWString& uid) = 0;
  virtual KxErrorCode DeregisterServiceAddress(const KxWString& name, const KxObjectAddress_wt& address,
                                               const KxWString& uid) = 0;
  virtual KxErrorCode ReportHealth(const KxWString& uid, const std::vector<KxHealthDataItem_t>& items) = 0;
  virtual KxErrorCode StartServer(const KxWString& name, const KxObjectAddress_wt& address, const KxWString& uid) = 0;
  // The notice that a server started with StartServer stops.
  virtual KxErrorCode StopServer(const KxWString&, const KxObjectAddress_wt&, const KxWString&) { return 0; }
  // The unique id registered for an application on this host (empty: none).
  virtual KxErrorCode GetApplicationUid(const KxWString& appName, uint32_t ipv4, KxWString& uid) = 0;
  virtual KxErrorCode InstallApplication(const KxWString& appName, uint32_t ipv4, const KxWString& uid) = 0;
  virtual KxErrorCode RemoveApplication(const KxWString& appName, uint32_t ipv4, const KxWString& uid) = 0;
  // Servers of a kind ("Rule Desk", "MUXApp").
  virtual KxErrorCode GetServers(const KxWString& kind, std::vector<KxServer_wt>& servers) = 0;
};

#endif
