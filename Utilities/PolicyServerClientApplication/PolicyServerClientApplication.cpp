/*
 * Runs a policy-server client as a service: RunApp, Stop, Shutdown and the install, uninstall and
 * upgrade steps each do the common work and call the matching step of the IPolicyServerClient.
 * RunApp goes through InitBaseServices, which opens the communication framework, settles the
 * application UID and calls Open; Open initialises the client and announces this process's address
 * to the server. The client's Start comes last. SetupCommFramework serves both start-up and
 * installation and searches for a server when the configured one does not answer. It shares
 * m_waiter with Stop, which ends the waiting. Start-up failures travel as KxErrorCode values.
 */
#include "PolicyServerClientApplication.h"

#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "DiagBrovleUtils.h"
#include "KxBrovleLocator.h"
#include "KxCommException.h"
#include "KxCommParameters.h"
#include "KxConfigServiceProxy.h"
#include "KxDiagManager.h"
#include "KxI18nDefs.h"
#include "KxMessage.h"
#include "KxRegistrationFactory.h"
#include "KxTimePeriod.h"
#include "KxUIDGenerator.h"
#include "KxUTF8String.h"
#include "StopSignals.h"

namespace policyserverclientapplication {

constexpr unsigned kComponent = 0x199;
// The code SetupCommFramework returns when opening the framework throws.
constexpr KxErrorCode kOpenThrew = 0x41990009;

// The cast keeps 32 bits, so a negative code prints short: -3 gives fffffffd, not sixteen digits.
std::string Hex(long long code) {
  std::ostringstream os;
  os << std::hex << static_cast<unsigned>(code);
  return os.str();
}

}  // namespace policyserverclientapplication

namespace psca = policyserverclientapplication;
using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;

// Ties the process's one diagnostics manager to this object's life. Two of these must not overlap:
// the first to go would stop and terminate the manager under the other.
PolicyServerClientApplication::SimpleDiagManager::SimpleDiagManager(const std::string& processName) {
  kstr::diag::KxDiagManager::Initialize(processName, ".", false);
  kstr::diag::KxDiagManager::GetInstance()->Start();
}

PolicyServerClientApplication::SimpleDiagManager::~SimpleDiagManager() {
  kstr::diag::KxDiagManager::GetInstance()->Stop();
  kstr::diag::KxDiagManager::Terminate();
}

// `client` goes into a smart pointer that the destructor resets, so the caller must not delete it.
PolicyServerClientApplication::PolicyServerClientApplication(const KxWString& appName, IPolicyServerClient* client)
    : KxServiceApp(appName, false),
      m_connectionCallback(this, &PolicyServerClientApplication::ConnectionCallback),
      m_commFramework(LOCAL),
      m_serverProxy(NONE),
      m_appName(appName),
      m_pPolicyServerClient(client),
      m_logger(makeString(appName)) {
  IgnoreBrokenPipes();
  KxI18nDefs::InitToSystemLocale();
}

// The client goes while the server proxy and the framework are still there, so its own destructor
// can still find them.
PolicyServerClientApplication::~PolicyServerClientApplication() {
  KxRegistrationFactory::releaseRegistrationManager();
  m_diagMgr.reset();
  m_pPolicyServerClient.reset();
  m_serverProxy.Release();
  m_commFramework.Release();
  // m_waiter deregisters its "Connection" callback when it goes.
}

int PolicyServerClientApplication::RunApp() {
  DIAG_LOG(m_logger, LV_DEBUG, "Calling PolicyServerClientApplication::RunApp()");
  // The old manager must go before the new one is made. With the assignment alone, the new object
  // would be built first, and the old one's destructor would then stop and terminate the manager
  // just started.
  m_diagMgr.reset();
  m_diagMgr = std::make_unique<SimpleDiagManager>(makeString(m_appName));
  // InitBaseServices gives this one code for all its failures and logs the cause itself, so the
  // comparison tells failure from success.
  const bool failed = InitBaseServices("") == 0x41990004;
  std::cout << "RunApp() - InitBaseServices() finished with: " << (failed ? 1 : 0) << std::endl;
  DIAG_LOG(m_logger, LV_DEBUG, "RunApp() - InitBaseServices() finished with : " << (failed ? 1 : 0));
  if (failed) return 1;
  kstr::diag::RegisterForDiagnosticsAutoDiscovery(m_appName);
  try {
    m_pPolicyServerClient->Start();
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Service " << makeString(m_appName) << " failed to start - " << e.what());
    // The frame prints only the code: the cause goes to the console too.
    std::cerr << makeString(m_appName) << " failed to start - " << e.what() << std::endl;
    StopFailedStart();
    return 0x412C0016;
  } catch (...) {
    DIAG_LOG(m_logger, LV_ERROR, "Service " << makeString(m_appName) << " failed to start.");
    StopFailedStart();
    return 0x412C0016;
  }
  return 0;
}

// Nothing thrown by the client gets out of here, so RunApp still returns the code of the failed
// start.
void PolicyServerClientApplication::StopFailedStart() {
  // What Init started (the client's threads) ends before the process does:
  // the frame goes on to Shutdown and exit, with no Stop of its own.
  try {
    m_pPolicyServerClient->Stop();
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Service " << makeString(m_appName) << " failed to stop " << e.what());
  } catch (...) {
    DIAG_LOG(m_logger, LV_ERROR, "Service " << makeString(m_appName) << " failed to stop.");
  }
}

// The framework is opened before the UID is settled, because a process without a stored UID asks
// the server manager for one by application name and local address. The UID is stored before Open,
// which reads it back through GetApplicationUid to pass it to StartServer.
KxErrorCode PolicyServerClientApplication::InitBaseServices(const std::string&) {
  const std::string name = makeString(m_appName);
  DIAG_LOG(m_logger, LV_DEBUG, "Calling InitBaseServices()");
  KxWString uid = GetApplicationUid();
  const KxErrorCode setup = SetupCommFramework();
  if (setup != 0) {
    DIAG_LOG(m_logger, LV_ERROR, name << " cannot run (" << psca::Hex(setup) << "). Exiting...");
    return 0x41990004;
  }
  if (uid.empty()) {
    KxSmartProxy<KxServerManagerBase> serverManager(NONE);
    const KxErrorCode code = serverManager->GetApplicationUid(m_appName, m_commFramework->GetLocalIPv4(), uid);
    serverManager.Release();
    // Success with an empty UID counts as failure too, since StartServer needs one to name this
    // installation.
    if (code != 0 || uid.empty()) {
      DIAG_LOG(m_logger, LV_ERROR,
               name << " cannot run. Application ID is empty or error getting UID. Error code = " << psca::Hex(code));
      return 0x41990004;
    }
    if (!SetApplicationUid(uid)) {
      DIAG_LOG(m_logger, LV_ERROR, name << " cannot run. Failed to set application UID.");
      return 0x41990004;
    }
  }
  const KxErrorCode opened = Open();
  if (opened != 0) {
    Log(0x41990008, psca::kComponent, __FILE__, __LINE__, -1) << m_appName << opened << std::ends;
    DIAG_LOG(m_logger, LV_ERROR, name << " could not open (" << psca::Hex(opened) << ")");
    std::cerr << " could not open " << name << " (" << psca::Hex(opened) << "). Exiting..." << std::endl;
    return 0x41990004;
  }
  return 0;
}

// Both callers run this before they open the framework, so that it opens with these settings. The
// port is set only when the ini file yields one for this application; otherwise the framework's
// own choice stands.
void PolicyServerClientApplication::ApplyCommSettings(KxIniParameters& ini) {
  KxIniCommValues values;
  ini.GetCommParameters(values);
  m_commFramework->SetCommParameters(KxCommParameters(values));
  unsigned short port = 0;
  if (ini.GetCommunicationPort(makeString(m_appName), port) == 0) m_commFramework->SetCommunicationPort(port);
}

// Reads the server's location and, on success, hands it to the configuration proxy and applies the
// ini settings, so that the framework is ready to open. On failure neither is touched and the
// reader's code is returned.
KxErrorCode PolicyServerClientApplication::GetPolicyServerLocation(KxIniParameters& ini, KxString& location) {
  const KxErrorCode code = ini.GetPolicyServerNameAndPort(location);
  if (code != 0) {
    std::cerr << "Error reading \"kestrion.ini\" file" << std::endl;
    DIAG_LOG(m_logger, LV_ERROR, "Error reading \"kestrion.ini\" file. Error " << psca::Hex(code));
    return code;
  }
  KxConfigServiceProxy::SetLocation(location);
  ApplyCommSettings(ini);
  std::cout << "Connecting to Policy Server on " << location << std::endl;
  return 0;
}

// Opens the framework on the configured location and waits for a connection. If none comes, it
// asks KxBrovleLocator for another location, reopens the framework on that and waits once more. A
// server that never answers can therefore cost two full wait periods plus the search: with 5
// minutes configured, over 10 minutes before -3 is returned. A result of 0 lets start-up go on.
KxErrorCode PolicyServerClientApplication::SetupCommFramework() {
  KxIniParameters ini("kestrion.ini");
  KxString location;
  if (GetPolicyServerLocation(ini, location) != 0) return 1;
  try {
    const KxErrorCode code = m_commFramework->Open();
    if (code != 0) {
      DIAG_LOG(m_logger, LV_ERROR, "Failed to open CommProxy. Error code = " << psca::Hex(code));
      std::cerr << "Failed to open CommProxy" << std::endl;
      return code;
    }
  } catch (const KxCommException&) {
    DIAG_LOG(m_logger, LV_ERROR,
             "Caught KxCommException. Failed to open CommProxy. Error code = " << psca::Hex(psca::kOpenThrew));
    std::cerr << "Failed to open CommProxy" << std::endl;
    return psca::kOpenThrew;
  }
  unsigned minutes = 0;
  ini.GetPolicyServerWaitTime(minutes);
  // Widening first keeps the product from wrapping in 32 bits, which would happen from 71583
  // minutes on (4294980000 ms). 2 minutes give 120000 ms.
  const KxTimePeriod period = KxTimePeriod::FromMilliseconds(int64_t(minutes) * 60 * 1000);
  m_waiter.Init();
  // A stop request during this first wait lets start-up go on.
  if (m_waiter.m_event.Wait(period) || m_waiter.WasStopped()) return 0;
  KxString located;
  const KxErrorCode found = KxBrovleLocator::Locate(located);
  if (found != 0) return found;
  // The framework is closed before the location and settings change, and the Open below then
  // starts it afresh with the located server.
  m_commFramework->Close();
  KxConfigServiceProxy::SetLocation(located);
  KxIniCommValues values;
  ini.GetCommParameters(values);
  m_commFramework->SetCommParameters(KxCommParameters(values));
  const KxErrorCode reopened = m_commFramework->Open();
  if (reopened != 0) {
    std::cerr << "Failed to open Comm Framework after locate" << std::endl << std::endl;
    DIAG_LOG(m_logger, LV_ERROR, "Failed to open Comm Framework after locate. Error code = " << psca::Hex(reopened));
    return reopened;
  }
  if (m_waiter.Wait(period)) return 0;
  std::cerr << "Can't connect to Policy Server" << std::endl << std::endl;
  DIAG_LOG(m_logger, LV_ERROR, "Can't connect to Policy Server. Error code = -3");
  return static_cast<KxErrorCode>(-3);
}

// Puts m_address into the form StartServer takes. The wire form has room for an IPv4 address here,
// so any other kind is sent as ip 0 with its port and id kept.
KxObjectAddress_wt PolicyServerClientApplication::WireAddress() const {
  KxObjectAddress_wt wire;
  wire.ip = m_address.IsV4() ? m_address.GetIpAddress(false) : 0;
  wire.port = m_address.GetPort();
  wire.id = m_address.GetId();
  return wire;
}

// The order matters. The client is initialised first, so a failure there leaves nothing announced.
// The receiver is registered before StartServer gives out the address, so that a message sent
// there finds it. The connection callback comes last, so it cannot announce a process whose first
// StartServer call failed.
KxErrorCode PolicyServerClientApplication::Open() {
  const KxErrorCode init = Init();
  if (init != 0) return init;
  m_commFramework->RegisterReceiver(this, m_address);
  const KxErrorCode code = m_serverProxy->StartServer(m_appName, WireAddress(), GetApplicationUid());
  if (code != 0) {
    Log(0x41990004, psca::kComponent, __FILE__, __LINE__, -1) << m_appName << code << std::ends;
    DIAG_LOG(m_logger, LV_ERROR, "Cannot run.  StartServer call error code = " << psca::Hex(code));
    return code;
  }
  m_serverProxy->RegisterCallback(CONNECTION_CALLBACK, &m_connectionCallback);
  return 0;
}

KxErrorCode PolicyServerClientApplication::Init() {
  try {
    m_pPolicyServerClient->Init();
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, makeString(m_appName) << " failed to initalize " << e.what());
    return 0x412C0012;
  } catch (...) {
    DIAG_LOG(m_logger, LV_ERROR, makeString(m_appName) << " failed to initalize : Caught unexpected error");
    return 0x412C0012;
  }
  return 0;
}

// When the server object has moved, the new place is told again of this process with the same
// name, address and UID as in Open. Other status changes are ignored.
void PolicyServerClientApplication::ConnectionCallback(KxConnectionStatus status) {
  if (status != KxRemoteObject::OBJECT_MOVED) return;
  m_serverProxy->StartServer(m_appName, WireAddress(), GetApplicationUid());
}

// Answers a status request with a 0 under the request's own id, with sender and receiver swapped
// so that it goes back to the asker. Messages of other types are dropped and reported as handled.
KxErrorCode PolicyServerClientApplication::Receive(KxMessage& message) {
  if (message.GetType() != KxMessage::STATUS) return 0;
  KxMessage reply(message.GetFrom(), message.GetTo(), message.GetId(), 4, KxMessage::METHOD_RETURN);
  reply << uint32_t(0);
  return m_commFramework->Send(reply);
}

void PolicyServerClientApplication::PrintSelf(std::ostream& out, PrintSelfLevel) {
  out << makeString(m_appName) << " printself" << std::endl;
}

void PolicyServerClientApplication::Stop() {
  try {
    m_pPolicyServerClient->Stop();
  } catch (const std::logic_error& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Service " << makeString(m_appName) << " failed to stop " << e.what());
  }
  kstr::diag::DeregisterForDiagnosticsAutoDiscovery(m_appName);
  std::cout << "Stopping Waiter to access Policy Server" << std::endl;
  // Start-up may still be waiting for the server in SetupCommFramework; this ends that wait, which
  // would otherwise run for its whole period.
  m_waiter.StopWaiting();
}

// The client shuts down before the framework closes, so it can still use the connection while it
// finishes. A failed close is only logged, as the process is ending anyway.
void PolicyServerClientApplication::Shutdown() {
  std::cout << makeString(m_appName) << " Shutdown" << std::endl;
  try {
    m_pPolicyServerClient->Shutdown();
  } catch (const std::logic_error& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Service " << makeString(m_appName) << " failed to shutdown " << e.what());
  }
  const KxErrorCode code = m_commFramework->Close();
  if (code != 0) {
    Log(0x21990007, psca::kComponent, __FILE__, __LINE__, -1) << m_appName << code << std::ends;
    DIAG_LOG(m_logger, LV_ERROR, makeString(m_appName) << " error - Comm Framework close " << psca::Hex(code));
  }
}

// Needs a reachable policy server: the frame's own installation comes first, then the connection,
// the UID, the registration with the server and last the client's Install. An existing UID is
// reused, so installing again keeps the same identity. A refused registration does not keep the
// client's Install from running; its code is returned at the end unless Install fails with a code
// of its own.
KxErrorCode PolicyServerClientApplication::InstallApp() {
  const std::string name = makeString(m_appName);
  DIAG_LOG(m_logger, LV_DEBUG, "PolicyServerClientApplication::InstallApp() called");
  SimpleDiagManager diag(name);
  if (KxServiceAppBase::InstallApp() != 0) return 1;
  if (SetupCommFramework() != 0) return 1;
  KxWString uid = GetApplicationUid();
  if (uid.empty()) {
    uid = KxUIDGenerator::CreateUID();
    // A UID that could not be stored is given up, since later starts would not find it; the check
    // below then returns -2.
    if (!SetApplicationUid(uid)) uid.clear();
    std::cout << "Obtained a new UID of " << makeString(uid) << std::endl;
    DIAG_LOG(m_logger, LV_DEBUG, "Obtained a new UID of " << makeString(uid));
  }
  if (uid.empty()) {
    std::cerr << "Failed to create UID" << std::endl;
    DIAG_LOG(m_logger, LV_ERROR, "Failed to create UID");
    return static_cast<KxErrorCode>(-2);
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Installing " << name << " as a service or daemon with UID of " << makeString(uid));
  KxErrorCode result = m_serverProxy->InstallApplication(m_appName, m_commFramework->GetLocalIPv4(), uid);
  // Registering twice is no error, which lets an installation be repeated.
  if (result == KX_SM_ALREADY_INSTALLED) {
    DIAG_LOG(m_logger, LV_INFO, name << " - Already installed in Policy Server");
    result = 0;
  } else if (result != 0) {
    DIAG_LOG(m_logger, LV_ERROR,
             "Error registering " << name << " with Policy Server with UID of " << makeString(uid));
  }
  try {
    m_pPolicyServerClient->Install();
  } catch (const std::logic_error& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Error installing the service : " << e.what());
    std::cerr << "Error installing the service : " << e.what() << std::endl;
    result = 0x112C0017;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "Installing Application - Finished with result = " << psca::Hex(result));
  return result;
}

// The client's Uninstall runs first, and when it fails with a logic_error the method returns with
// the server's entry and the stored UID untouched. The server is then asked to drop the
// application, for which the framework is opened without waiting for a connection as start-up
// does.
KxErrorCode PolicyServerClientApplication::UninstallApp() {
  DIAG_LOG(m_logger, LV_DEBUG, "Calling PolicyServerClientApplication::UninstallApp()");
  KxIniParameters ini("kestrion.ini");
  try {
    m_pPolicyServerClient->Uninstall();
  } catch (const std::logic_error& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Error uninstalling the service : " << e.what());
    std::cerr << "Failed uninstalling service -- " << e.what() << " Exiting..." << std::endl;
    return 0x112C0018;
  }
  SimpleDiagManager diag(makeString(m_appName));
  KxString location;
  ini.GetPolicyServerNameAndPort(location);
  // The location text decides here, not the reader's return code: without a location there is no
  // server to ask.
  if (location.empty()) {
    Log(0x4199000A, psca::kComponent, __FILE__, __LINE__, -1) << m_appName << std::ends;
    std::cerr << "Could not uninstall the PolicyServerClientApplication (missing ini file). Exiting..." << std::endl;
    return 0x41990003;
  }
  KxConfigServiceProxy::SetLocation(location);
  ApplyCommSettings(ini);
  const KxErrorCode opened = m_commFramework->Open();
  if (opened != 0) {
    std::cerr << "Could not uninstall the PolicyServerClientApplication (" << psca::Hex(opened) << "). Exiting..."
              << std::endl;
    return 0x41990003;
  }
  KxErrorCode result = 0;
  const KxWString uid = GetApplicationUid();
  // Without a UID the server has nothing to look up, so the call is left out and the result stays
  // 0.
  if (!uid.empty()) {
    result = m_serverProxy->RemoveApplication(m_appName, m_commFramework->GetLocalIPv4(), uid);
    // An entry already gone is what was wanted, so it counts as success.
    if (result == KX_SM_NOT_INSTALLED) result = 0;
  }
  m_commFramework->Close();
  RemoveApplicationUid(uid);
  return result;
}

// Upgrading is left to the client alone: no framework is opened and the server is not told.
KxErrorCode PolicyServerClientApplication::UpgradeApp() {
  DIAG_LOG(m_logger, LV_DEBUG, "Calling PolicyServerClientApplication::UpgradeApp()");
  try {
    m_pPolicyServerClient->Upgrade();
  } catch (const std::logic_error& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Error upgrading the service : " << e.what());
    std::cerr << "Error upgrading the service : " << e.what() << std::endl;
    return 0x112C0019;
  }
  return 0;
}

// Cuts at the last dot, so only the build goes: "7.3.120" gives "7.3". Text without a dot is
// returned whole.
std::string PolicyServerClientApplication::GetVersion() const {
  const std::string full = KxServiceAppBase::GetVersion();  // "<version>.<build>"
  const size_t dot = full.rfind('.');
  return dot == std::string::npos ? full : full.substr(0, dot);
}
