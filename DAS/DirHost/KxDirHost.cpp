/*
 * Runs the directory agent as a service in one of two modes, which the constructor picks. In UID
 * mode RunApp builds the service object itself, and InstallApp and UninstallApp return 0 without
 * touching the framework. In framework mode RunApp, InstallApp and UninstallApp go through
 * SetupCommFramework before they address the server manager, and return its code when it fails.
 * RunApp sets m_bStarted and Stop clears it, so Stop on a host that is not started does nothing.
 * Shutdown belongs after Stop, because Stop still deregisters the receiver through the framework
 * that Shutdown closes.
 */
#include "KxDirHost.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <iostream>
#include <string>

#include "DiagBrovleUtils.h"
#include "KxBrovleLocator.h"
#include "KxCommException.h"
#include "KxCommFrameworkFactory.h"
#include "KxCommParameters.h"
#include "KxConfigServiceProxy.h"
#include "KxDAService.h"
#include "KxDASConfigurationBase.h"
#include "KxFileSystem.h"
#include "KxIniFile.h"
#include "KxIniParameters.h"
#include "KxLogger.h"
#include "KxMessage.h"
#include "KxTimePeriod.h"
#include "KxUIDGenerator.h"
#include "KxUTF8String.h"
#include "KxUniqueID.h"
#include "SystemRandom.h"

namespace kxdirhost {

// Negative results travel in a KxErrorCode and come out as -2 and -3 again when RunApp casts its
// result to int.
constexpr KxErrorCode kMinus2 = static_cast<KxErrorCode>(-2);
constexpr KxErrorCode kMinus3 = static_cast<KxErrorCode>(-3);
// What SetupCommFramework returns when opening the framework throws.
constexpr KxErrorCode kOpenThrew = 0x41990009;

// The logger is built on first use, so it does not depend on the order in which static objects of
// different sources are initialised.
kstr::diag::KxLogger& Logger() {
  static kstr::diag::KxLogger logger("DirHost");
  return logger;
}

// Runs one step of Stop; what a service never opened throws is logged and
// the stop goes on.
void Guarded(const char* step, const std::function<void()>& f) {
  // The handlers run from the specific to the general; a thrown text may be null, and streaming a
  // null char pointer is undefined, hence the empty text in its place.
  try {
    f();
  } catch (const std::exception& e) {
    DIAG_LOG(Logger(), kstr::diag::LV_WARN, "Stop: " << step << " failed: " << e.what());
  } catch (const char* text) {
    DIAG_LOG(Logger(), kstr::diag::LV_WARN, "Stop: " << step << " failed: " << (text ? text : ""));
  } catch (...) {
    DIAG_LOG(Logger(), kstr::diag::LV_WARN, "Stop: " << step << " failed");
  }
}

// True when the file names the service's own communication port.
bool ApplyCommSettings(KxIniParameters& ini, KxCommFramework& framework, const std::string& serviceName) {
  // The general parameters are set in either case. The port is set only when reading it gives 0,
  // and the result tells SetupCommFramework that an open framework must be closed first.
  KxIniCommValues values;
  ini.GetCommParameters(values);
  framework.SetCommParameters(KxCommParameters(values));
  unsigned short port = 0;
  if (ini.GetCommunicationPort(serviceName, port) != 0) return false;
  framework.SetCommunicationPort(port);
  return true;
}

}  // namespace kxdirhost

namespace kdh = kxdirhost;

bool KxDirHost::ParseUIDMode(const std::string& text) {
  // As the directory agent's reader of the same key takes it (which names a
  // value that does not parse): the whole value a number, 1. "1x" or
  // 4294967297 would otherwise turn UID mode on here and leave it off there.
  errno = 0;
  // strtoll skips leading blanks and takes a sign, so " 1" and "+1" both give 1. For "1x" it stops
  // one character before the end, and for an empty text `end` stays at the start; both are
  // refused. 4294967297 fits a long long and so stays different from 1.
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str() && end == text.c_str() + text.size() && errno != ERANGE && value == 1;
}

KxDirHost::KxDirHost()
    : KxServiceApp(L"KestrionDAService", true),
      m_tConnectionCallback(this, &KxDirHost::ConnectionCallback),
      m_tServerMgrProxy(NONE),
      m_tDAServiceProxy(LOCAL),
      m_tCommProxy(LOCAL),
      m_tPolicyProxy(NONE) {
  // A missing file or key leaves m_useINISettings at its default of false, which is framework
  // mode.
  std::string value;
  if (KxIniFile::GetIniFileStringValue("das.ini", "DAS", "SupportUIDService", value))
    m_useINISettings = ParseUIDMode(value);
}

KxDirHost::~KxDirHost() {
  m_tPolicyProxy.Release();
  m_tCommProxy.Release();
  m_tDAServiceProxy.Release();
  m_tServerMgrProxy.Release();
  // m_tWaiter takes its "Connection" callback back when it goes.
}

const KxWString& KxDirHost::GetAppName() const {
  static const KxWString name(L"KxDirHost");
  return name;
}

std::string KxDirHost::GetVersion() const { return "1.0"; }

std::string KxDirHost::InstanceLockName() const { return "DirHost.lock"; }

// Meaningful only once RegisterReceiver has filled m_tAddress, as RunApp does before StartServer.
// An address that is not IPv4 goes out with ip 0.
KxObjectAddress_wt KxDirHost::WireAddress() const {
  KxObjectAddress_wt wire;
  wire.ip = m_tAddress.IsV4() ? m_tAddress.GetIpAddress(false) : 0;
  wire.port = m_tAddress.GetPort();
  wire.id = m_tAddress.GetId();
  return wire;
}

int KxDirHost::RunApp() {
  KxErrorCode result = 0;
  if (m_useINISettings) {
    // The host owns this object until Stop deletes it; in framework mode the pointer stays null.
    m_pDAService = new KxDAService();
    m_bStarted = true;
  } else {
    result = SetupCommFramework();
    if (result == 0) {
      const std::string xs(52, 'X');
      std::cout << "\n\n" << xs << "\n   Directory Aggregation Service...\n" << xs << "\n\n" << std::endl;
      const KxWString uid = KxUniqueID::GetUIDInstance()->GetDASUID();
      // Registration comes before StartServer because it fills the address that WireAddress sends
      // to the server manager.
      m_tCommProxy->RegisterReceiver(this, m_tAddress);
      m_receiverRegistered = true;
      // A refusal does not end the run: its code is kept as the result, the service is still
      // opened below, and the code then selects SIGUSR2.
      const KxErrorCode started = m_tServerMgrProxy->StartServer(GetAppName(), WireAddress(), uid);
      if (started != 0) {
        std::cerr << "!!!! Failed to Start Directory Agent in the server manager\n\n";
        result = started;
      } else {
        m_tServerMgrProxy->RegisterCallback(CONNECTION_CALLBACK, &m_tConnectionCallback);
      }
      if (m_tDAServiceProxy->Open() != 0) {
        std::cerr << "!!!! Failed to open Directory Agent\n\n";
        return static_cast<int>(kdh::kMinus2);
      }
      kstr::diag::RegisterForDiagnosticsAutoDiscovery(GetApplicationName());
      m_bStarted = true;
    }
  }
  // Tells the process that waits for an extended start how it went: SIGUSR1 for 0, SIGUSR2 for
  // another result, including a failed framework set-up.
  if (IsServiceStartExtended()) kill(GetMainProcessID(), result == 0 ? SIGUSR1 : SIGUSR2);
  return static_cast<int>(result);
}

// Tries the configured location first and, when the wait runs out, one location from the locator.
// A read, open or locate error ends it at once with that code.
KxErrorCode KxDirHost::SetupCommFramework() {
  const char* const file = "kestrion.ini";
  KxIniParameters ini(file);
  KxString location;
  const KxErrorCode read = ini.GetPolicyServerNameAndPort(location);
  if (read != 0) {
    std::cerr << "Error in reading \"" << file << "\" file" << std::endl;
    return read;
  }
  KxConfigServiceProxy::SetLocation(location);
  const bool ownPort = kdh::ApplyCommSettings(ini, *m_tCommProxy, makeString(GetServiceName()));
  std::cout << "Connecting to Policy Server on " << location << std::endl;
  try {
    // The process's framework object opens on first use; a port of its own
    // takes effect when it opens again.
    if (ownPort && m_tCommProxy->IsOpen()) m_tCommProxy->Close();
    const KxErrorCode opened = m_tCommProxy->Open();
    if (opened != 0) {
      std::cerr << "Failed to open CommProxy" << std::endl;
      return opened;
    }
  } catch (const KxCommException&) {
    std::cerr << "Failed to open CommProxy" << std::endl;
    return kdh::kOpenThrew;
  }
  unsigned minutes = 0;
  ini.GetPolicyServerWaitTime(minutes);
  // Widening to 64 bits comes before the multiplication: 100000 minutes are 6000000000 ms, more
  // than 32 bits hold.
  const KxTimePeriod period = KxTimePeriod::FromMilliseconds(int64_t(minutes) * 60 * 1000);
  m_tWaiter.Init();
  // The locator gets its turn only when the period ends with neither the event nor a stop.
  if (m_tWaiter.m_event.Wait(period) || m_tWaiter.WasStopped()) return 0;
  KxString located;
  const KxErrorCode found = KxBrovleLocator::Locate(located);
  if (found != 0) return found;
  // The framework is closed before the location and the parameters change, so that the Open below
  // starts with the new values.
  m_tCommProxy->Close();
  KxConfigServiceProxy::SetLocation(located);
  KxIniCommValues values;
  ini.GetCommParameters(values);
  m_tCommProxy->SetCommParameters(KxCommParameters(values));
  const KxErrorCode reopened = m_tCommProxy->Open();
  if (reopened != 0) {
    std::cerr << "Failed to open Comm Framework after locate\n\n";
    return reopened;
  }
  if (m_tWaiter.Wait(period)) return 0;
  std::cerr << "Can't connect to Policy Server\n\n";
  return kdh::kMinus3;
}

bool KxDirHost::EnsureCommKeyFile() {
  std::string name;
  KxIniParameters ini("kestrion.ini");
  name = ini.GetCommKeyFile();
  try {
    // An existing key file is left as it is, so installing again keeps the key.
    if (KxFileSystem::Exists(name)) return true;
    std::string key(32, '\0');
    kstr::FillSystemRandom(key.data(), key.size());
    KxFileSystem::WriteFileAtomically(name, key, 0600);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The order matters: the unique ID must be stored before the configuration status is written, and
// the server manager comes last because it is given that ID. A step that fails ends the
// installation with its code.
KxErrorCode KxDirHost::InstallApp() {
  if (m_useINISettings) return 0;
  KxErrorCode code = KxServiceApp::InstallApp();
  if (code != 0) return code;
  code = SetupCommFramework();
  if (code != 0) return code;
  KxUniqueID* ids = KxUniqueID::GetUIDInstance();
  KxWString uid = ids->GetDASUID();
  // An ID from an earlier installation is kept. One that cannot be stored is cleared again, so the
  // check below reports it like one that was never created.
  if (uid.empty()) {
    uid = KxUIDGenerator::CreateUID();
    if (!ids->SetDASUID(uid)) uid.clear();
  }
  if (uid.empty()) {
    std::cerr << "Failed to create UID" << std::endl;
    return kdh::kMinus2;
  }
  {
    // The status is read, given the current time and written back, so its other fields keep the
    // values just read. The proxy lives only for this block.
    KxSmartProxy<KxDASConfigurationBase> configuration(NONE);
    DASConfig_wt record;
    code = configuration->GetDASConfig(record);
    if (code != 0) return code;
    record.status.timestamp = static_cast<uint32_t>(std::time(nullptr));
    code = configuration->SetDASStatus(record.status);
    if (code != 0) return code;
  }
  if (!EnsureCommKeyFile()) {
    std::cerr << "Failed to create the messaging key file" << std::endl;
    return kdh::kMinus2;
  }
  return m_tServerMgrProxy->InstallApplication(GetAppName(), m_tCommProxy->GetLocalIPv4(), uid);
}

KxErrorCode KxDirHost::UninstallApp() {
  if (m_useINISettings) return 0;
  const KxErrorCode code = SetupCommFramework();
  if (code != 0) return code;
  KxUniqueID* ids = KxUniqueID::GetUIDInstance();
  // The ID is read before RemoveDASUID deletes it, because RemoveApplication needs it. The result
  // is that of the base class.
  const KxWString uid = ids->GetDASUID();
  m_tServerMgrProxy->RemoveApplication(GetAppName(), m_tCommProxy->GetLocalIPv4(), uid);
  const KxErrorCode result = KxServiceApp::UninstallApp();
  ids->RemoveDASUID();
  return result;
}

KxErrorCode KxDirHost::UpgradeApp() { return 0; }

void KxDirHost::Stop() {
  if (!m_bStarted) return;
  kdh::Guarded("diagnostics", [&] { kstr::diag::DeregisterForDiagnosticsAutoDiscovery(GetApplicationName()); });
  m_tWaiter.StopWaiting();
  if (m_tDAServiceProxy.IsOpen()) {
    kdh::Guarded("service close", [&] { m_tDAServiceProxy->Close(); });
    m_tDAServiceProxy.Close();
  }
  kdh::Guarded("server manager", [&] {
    const KxWString uid = KxUniqueID::GetUIDInstance()->GetDASUID();
    const KxObjectAddress_wt address = WireAddress();
    // The callback goes first: ConnectionCallback answers a moved object with StartServer, which
    // would announce the host again after StopServer.
    m_tServerMgrProxy->DeregisterCallback(CONNECTION_CALLBACK, &m_tConnectionCallback);
    m_tServerMgrProxy->StopServer(GetAppName(), address, uid);
  });
  kdh::Guarded("receiver", [&] {
    m_tCommProxy->DeregisterReceiver(m_tAddress);
    m_receiverRegistered = false;
  });
  m_tPolicyProxy.Release();
  // In framework mode the pointer is null and delete does nothing. Setting it to null lets a later
  // RunApp start afresh.
  delete m_pDAService;
  m_pDAService = nullptr;
  m_bStarted = false;
}

void KxDirHost::Shutdown() {
  kdh::Guarded("framework close", [&] { m_tCommProxy->Close(); });
  m_tCommProxy.Release();
  KxCommFrameworkFactory::StopDiagnostics();
}

KxErrorCode KxDirHost::Receive(KxMessage& message) {
  if (message.GetType() != KxMessage::STATUS) return 0;
  // The sender of the request becomes the target of the reply, and the ID is kept so that the
  // sender can match the two. The 4 is the body size in bytes of the one uint32_t.
  KxMessage reply(message.GetFrom(), message.GetTo(), message.GetId(), 4, KxMessage::METHOD_RETURN);
  reply << uint32_t(0);
  return m_tCommProxy->Send(reply);
}

// A moved server manager is given the same name, address and ID again; other status changes need
// no answer.
void KxDirHost::ConnectionCallback(KxConnectionStatus status) {
  if (status != KxRemoteObject::OBJECT_MOVED) return;
  const KxWString uid = KxUniqueID::GetUIDInstance()->GetDASUID();
  m_tServerMgrProxy->StartServer(GetAppName(), WireAddress(), uid);
}

void KxDirHost::PrintSelf(std::ostream& stream, PrintSelfLevel) { stream << "KxDirHost" << std::endl; }
