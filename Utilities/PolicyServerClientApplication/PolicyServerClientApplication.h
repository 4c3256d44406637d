#ifndef POLICYSERVERCLIENTAPPLICATION_H
#define POLICYSERVERCLIENTAPPLICATION_H

#include <memory>
#include <ostream>
#include <string>

#include "IPolicyServerClient.h"
#include "KxBrovleWaiter.h"
#include "KxCommFramework.h"
#include "KxErrorCode.h"
#include "KxIniParameters.h"
#include "KxLogger.h"
#include "KxMethodCallback.h"
#include "KxObjectAddress.h"
#include "KxPolicyServiceBase.h"
#include "KxReceiver.h"
#include "KxServerManagerBase.h"
#include "KxServiceApp.h"
#include "KxSmartProxy.h"
#include "KxString.h"
#include "KxWString.h"

// The frame of a service program that is a client of the policy server: it
// connects the process to the messaging framework, waits for (or locates)
// the policy server, keeps the program's unique id, registers with the
// server manager, runs the diagnostics server and drives one client through
// install, run, stop and shutdown. The concrete program supplies the
// unique-id storage.
//
// Threads: RunApp, the installation operations and Shutdown run on the
// framework's thread; Stop may run on another while RunApp still waits for
// the policy server; ConnectionCallback and Receive run on the messaging
// framework's threads.
class PolicyServerClientApplication : public KxServiceApp, public KxReceiver {
 public:
  // Owns the diagnostics server of the process while it exists.
  class SimpleDiagManager {
   public:
    explicit SimpleDiagManager(const std::string& processName);
    virtual ~SimpleDiagManager();
    SimpleDiagManager(const SimpleDiagManager&) = delete;
    SimpleDiagManager& operator=(const SimpleDiagManager&) = delete;
  };

  // Takes ownership of `client`.
  PolicyServerClientApplication(const KxWString& appName, IPolicyServerClient* client);
  ~PolicyServerClientApplication() override;

  int RunApp() override;
  void Stop() override;
  void Shutdown() override;
  KxErrorCode InstallApp() override;
  KxErrorCode UninstallApp() override;
  KxErrorCode UpgradeApp() override;
  std::string GetVersion() const override;

  KxErrorCode Receive(KxMessage& message) override;
  void PrintSelf(std::ostream& out, PrintSelfLevel level) override;

  virtual const KxWString GetApplicationUid() = 0;
  virtual void ConnectionCallback(KxConnectionStatus status);
  virtual bool SetApplicationUid(const KxWString& uid) = 0;
  virtual bool RemoveApplicationUid(const KxWString& uid) = 0;
  virtual KxErrorCode SetupCommFramework();

  KxErrorCode InitBaseServices(const std::string& location);
  KxErrorCode GetPolicyServerLocation(KxIniParameters& ini, KxString& location);
  KxErrorCode Open();
  KxErrorCode Init();

  const KxWString& GetAppName() const { return m_appName; }
  IPolicyServerClient* getPolicyServerClient() { return m_pPolicyServerClient.get(); }

 protected:
  // After the client's Start failed: the client's Stop (what its Init
  // started ends before the process does); its failures are logged.
  void StopFailedStart();
  // The framework's configuration: communication parameters and this
  // service's port of "kestrion.ini" applied to the framework object.
  void ApplyCommSettings(KxIniParameters& ini);
  KxObjectAddress_wt WireAddress() const;

  KxMethodConnectionCallback<PolicyServerClientApplication> m_connectionCallback;
  KxBrovleWaiter<KxPolicyServiceBase> m_waiter;
  KxSmartProxy<KxCommFramework> m_commFramework;
  KxSmartProxy<KxServerManagerBase> m_serverProxy;
  KxWString m_appName;
  std::unique_ptr<IPolicyServerClient> m_pPolicyServerClient;
  KxObjectAddress m_address;
  std::unique_ptr<SimpleDiagManager> m_diagMgr;
  kstr::diag::KxLogger m_logger;
};

#endif
