#ifndef KXDIRHOST_H
#define KXDIRHOST_H

#include <cstddef>
#include <ostream>
#include <string>

#include "KxBrovleWaiter.h"
#include "KxCommFramework.h"
#include "KxDAServiceBase.h"
#include "KxErrorCode.h"
#include "KxMethodCallback.h"
#include "KxObjectAddress.h"
#include "KxPolicyServiceBase.h"
#include "KxReceiver.h"
#include "KxServerManagerBase.h"
#include "KxServiceApp.h"
#include "KxSmartProxy.h"
#include "KxWString.h"

class KxDAService;

// The directory agent's host program: installs, runs and stops the service.
// The mode is read once, at construction, from "das.ini" [DAS]
// SupportUIDService of the working directory: exactly 1 is UID mode (the
// service is built directly; no framework, policy server or server manager),
// anything else framework mode (the host connects to the policy server,
// registers with the server manager and opens the in-process service it
// obtains through the library's factory).
//
// Threads: the framework calls RunApp, the installation operations, Stop and
// Shutdown; Receive and ConnectionCallback come on messaging threads. Stop
// may end a SetupCommFramework that waits on another thread.
class KxDirHost : public KxServiceApp, public KxReceiver {
 public:
  KxDirHost();
  ~KxDirHost() override;
  KxDirHost(const KxDirHost&) = delete;
  KxDirHost& operator=(const KxDirHost&) = delete;

  // 0; -2 when the service cannot be opened; else the code of the framework
  // set-up or of the server manager's StartServer (the service then runs).
  int RunApp() override;
  // Stops a started host; each step that addresses a framework service is
  // guarded, so the service object always goes.
  void Stop() override;
  KxErrorCode InstallApp() override;
  // Does nothing (the ini conversion is a member of its own).
  KxErrorCode UpgradeApp() override;
  KxErrorCode UninstallApp() override;
  std::string GetVersion() const override;
  void Shutdown() override;
  // "DirHost.lock": one directory agent per working directory, whatever the
  // pid folder (its snapshots, diffs and "das.json" live there).
  std::string InstanceLockName() const override;

  // Connects to the messaging framework and waits for the policy server
  // (locating it once when it does not connect); 0 when connected.
  virtual KxErrorCode SetupCommFramework();
  virtual const KxWString& GetAppName() const;

  // Answers a STATUS message with the u32 0; other messages are ignored.
  KxErrorCode Receive(KxMessage& message) override;
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  virtual void ConnectionCallback(KxConnectionStatus status);

  // Rewrites an older "das.ini" into the current key names and comments,
  // keeping the old file as "das.ini.7.5". 0, or -3 to -7.
  int UpgradeIniFile76();
  // Whether `buffer` sets the key `key` (after leading blanks and tabs, a
  // prefix test); `pos` ends at the end of the key.
  bool FindParam(const char* buffer, const char* key, std::size_t& pos) const;
  // Whether `buffer` is the comment `comment`; `isComment` tells whether
  // the line begins with "#".
  bool FindComment(const char* buffer, const char* comment, bool& isComment) const;
  // Puts the conversion's process-wide comment counter back (tests only: the
  // program never resets it).
  static void ResetUpgradeCounters();

  bool IsUIDMode() const { return m_useINISettings; }
  bool IsStarted() const { return m_bStarted; }
  KxDAService* GetUIDService() const { return m_pDAService; }

  // The mode rule on one value text (tests): UID mode exactly for 1.
  static bool ParseUIDMode(const std::string& text);
  // Creates the messaging key file named by "kestrion.ini" when it is
  // missing: 32 random bytes, mode 0600. False when it cannot be written.
  static bool EnsureCommKeyFile();

 private:
  KxObjectAddress_wt WireAddress() const;

  KxMethodConnectionCallback<KxDirHost> m_tConnectionCallback;
  KxSmartProxy<KxServerManagerBase> m_tServerMgrProxy;
  KxSmartProxy<KxDAServiceBase> m_tDAServiceProxy;
  KxSmartProxy<KxCommFramework> m_tCommProxy;
  KxSmartProxy<KxPolicyServiceBase> m_tPolicyProxy;
  KxBrovleWaiter<KxPolicyServiceBase> m_tWaiter;
  KxObjectAddress m_tAddress;
  bool m_bStarted = false;
  bool m_useINISettings = false;
  KxDAService* m_pDAService = nullptr;
  bool m_receiverRegistered = false;
};

#endif
