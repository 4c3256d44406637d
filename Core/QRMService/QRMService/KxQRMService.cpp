/*
 * Starts and stops the filtering service and keeps its address known to the server manager. Open
 * opens the frame, lets Init build the process-wide agents, caches and servers, and registers the
 * address only when both succeeded. Close first withdraws the address, then has Shutdown release
 * those objects, and closes the frame last. In between, a connection callback registers the
 * address again after a move and a timer reports health. The objects sit in file-level globals, so
 * a process can run one such service at a time.
 */
#include "KxQRMService.h"

#include <unistd.h>

#include <csignal>
#include <clocale>
#include <iostream>
#include <memory>

#include "BasicException.h"
#include "KxApplication.h"
#include "KxBlockMapCleanup.h"
#include "KxCategoryAgent.h"
#include "KxCommException.h"
#include "KxDALTConnectionStats.h"
#include "KxDALTTcpServer.h"
#include "KxDALTUdpServer.h"
#include "KxDnsCache.h"
#include "KxException.h"
#include "KxFeedbackBase.h"
#include "KxHeap.h"
#include "KxI18nDefs.h"
#include "KxOpenFileLimit.h"
#include "KxPolicyServiceBase.h"
#include "KxQRMSvrIniParameters.h"
#include "KxSuperAgent.h"
#include "KxUTF8String.h"
#include "KxUniqueID.h"
#include "KxUrl.h"
#include "RemoteDatastore.h"
#include "ReverseDnsCache.h"
#include "Utilities.h"

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;

namespace {

constexpr unsigned kComponent = 0x1908000;

// Process-wide objects of the running service, made by Init and released by
// Shutdown.
std::unique_ptr<KxSuperAgent> g_superAgent;
std::unique_ptr<KxDnsCache> g_DNSCache;
std::unique_ptr<ReverseDnsCache> g_reverseDNSCache;
std::unique_ptr<KxDALTTcpServer> g_daltTcp;
std::unique_ptr<KxDALTUdpServer> g_daltUdp;
std::unique_ptr<KxBlockMapCleanup> g_blockMapCleaner;

// Called from the constructor's initialiser list, so what the probe throws leaves the constructor
// before its body runs, and the destructor is not called for that object.
kstr::diag::KxLogger MakeLogger() {
  if (KxQRMService::s_constructionProbe) KxQRMService::s_constructionProbe();
  return kstr::diag::KxLogger("FilteringService.Server");
}

// Drops the event when there is no application object, so callers need no check of their own. The
// line is a parameter because __LINE__ written here would name this function instead of the place
// that failed.
template <class T>
void WriteEvent(KxErrorCode id, const T& value, int line) {
  if (KxApplication::Exists()) KxApplication::Itself()->Log(id, kComponent, __FILE__, line, -1) << value << std::ends;
}

// Installing, registering, deregistering and uninstalling must all use this same id, or the later
// step would not find what the earlier one recorded.
KxWString UniqueId() { return KxUniqueID::GetUIDInstance()->GetQRMServerUID(); }

}  // namespace

extern "C" {
// C linkage keeps these names unmangled and default visibility keeps them exported in a build that
// hides symbols, so a loader can look them up by name. The results are string literals that
// callers must not free.
__attribute__((visibility("default"))) const char* _GetVersion() { return "8.5.3"; }
__attribute__((visibility("default"))) const char* _GetDescription() { return "Kestrion Filtering Service"; }
__attribute__((visibility("default"))) const char* _GetBuild() { return "999"; }
__attribute__((visibility("default"))) const char* _GetProductName() { return "Kestrion"; }
}

KxQRMService::KxQRMService()
    : m_connectionCallback(this, &KxQRMService::ConnectionCallback),
      m_timerCallback(this, &KxQRMService::TimerCallback),
      m_cpuInfo(1000),
      m_logger(MakeLogger()) {
  DIAG_LOG(m_logger, LV_DEBUG, "KxQRMService");
}

KxQRMService::~KxQRMService() {
  // A report must not run while the members it reads go.
  m_timer.DeregisterRequest(&m_timerCallback);
}

void KxQRMService::PrintSelf(std::ostream&, PrintSelfLevel) {}

KxErrorCode KxQRMService::GetVersion(int& version) {
  version = 6;
  return 0;
}

KxErrorCode KxQRMService::OpenFrame() { return KxServiceImpl<KxQRMServiceBase>::Open(); }

KxErrorCode KxQRMService::CloseFrame() { return KxServiceImpl<KxQRMServiceBase>::Close(); }

KxInetAddress KxQRMService::OwnAddress() { return KxInetAddress(m_commProxy->GetLocalIPv4(), 0); }

// Reads the address anew on each call, so the registration sent after a move carries the address
// held at that moment.
KxObjectAddress_wt KxQRMService::ServerAddress() {
  const KxObjectAddress address = GetAddress();
  KxObjectAddress_wt record;
  record.ip = address.GetIpAddress(false);
  record.port = address.GetPort();
  record.id = address.GetId();
  return record;
}

// An instance that is already installed counts as success, so installing can be repeated. For any
// other failure the event holds the server manager's code, while the caller gets 0x41900001.
KxErrorCode KxQRMService::Install() {
  const KxWString name = makeWideString(GetName());
  const KxWString uid = UniqueId();
  const uint32_t ip = m_commProxy->GetLocalIPv4();
  const KxErrorCode code = m_serverProxy->AddServiceInstance(name, ip, uid);
  if (code == 0 || code == KX_SM_ALREADY_INSTALLED) return 0;
  WriteEvent(0x41900001, code, __LINE__);
  return 0x41900001;
}

// An instance the server manager does not know ends the work early with success, without a
// feedback notice or a change to the policy tree.
KxErrorCode KxQRMService::Uninstall() {
  const KxWString name = makeWideString(GetName());
  const KxWString uid = UniqueId();
  const uint32_t ip = m_commProxy->GetLocalIPv4();
  if (m_serverProxy->RemoveServiceInstance(name, ip, uid) == KX_SM_NOT_INSTALLED) return 0;
  {
    // The inner scope releases the feedback proxy before the policy proxy is made.
    KxSmartProxy<KxFeedbackBase> feedback;
    feedback->UninstallNotice(uid);
  }
  KxSmartProxy<KxPolicyServiceBase> policy;
  // The node is named by the id: for an id of abc the path is /QRMServer/Local/abc. A failure here
  // is the one that makes Uninstall return an error code.
  const KxErrorCode code = policy->RemoveNode(KxWString(L"/QRMServer/Local") + L"/" + uid);
  if (code != 0) {
    WriteEvent(0x41900002, code, __LINE__);
    return 0x41900002;
  }
  return 0;
}

KxErrorCode KxQRMService::Open() {
  // Undoes the interruption that an earlier Shutdown left on broker calls. It has to precede Init,
  // whose agents make such calls.
  kstr::PolicyBroker::PolicyDB::RemoteDatastore::ResumeCalls();
  KxErrorCode code = OpenFrame();
  if (code == 0) code = Init();
  if (code == 0) {
    const KxWString uid = UniqueId();
    const KxWString name = makeWideString(GetName());
    // Registering comes after Init, so the server manager does not learn the address before the
    // agents, caches and servers exist.
    const KxErrorCode registered = m_serverProxy->RegisterServiceAddress(name, ServerAddress(), uid);
    if (registered != 0) {
      WriteEvent(0x41900003, registered, __LINE__);
      code = registered;
    } else {
      DIAG_LOG(m_logger, kstr::diag::LV_INFO, "Service address " << GetAddress() << " registered with the server manager");
      m_serverProxy->RegisterCallback(CONNECTION_CALLBACK, &m_connectionCallback);
    }
  }
  const int interval = KxQRMSvrIniParameters::getServerManagerTimerInterval();
  // Zero or a negative interval turns the report off. The setting is in seconds and the timer
  // takes milliseconds, so 60 becomes 60000.
  if (interval > 0) {
    m_timer.DeregisterRequest(&m_timerCallback);  // a second Open keeps one report
    m_timer.RegisterRequest(KxTimePeriod(), static_cast<uint32_t>(interval) * 1000u, KxTimer::CONTINUOUS,
                            &m_timerCallback);
    DIAG_LOG(m_logger, kstr::diag::LV_INFO, "Health reported every " << interval << " s");
  }
  return code;
}

KxErrorCode KxQRMService::Init() {
  // An exception during startup becomes an event and an error code, so Open sees a return value.
  // Objects made before the failure stay in the globals until Shutdown releases them.
  try {
    // Without this, writing to a connection the peer has closed would end the whole process; now
    // the write fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // The request threads (event loops, receivers, loggers) outnumber the
    // CPUs: uncapped, the allocator makes an arena for each thread that
    // meets a locked one (up to 8 per CPU of the machine), and each arena
    // keeps its own freed pages.
    KxHeap::BoundArenasToCpus();
    // A descriptor per partner, block-page client and file: the hard limit
    // the administrator set is the one that counts.
    DIAG_LOG(m_logger, kstr::diag::LV_INFO, "Open-file limit " << KxOpenFileLimit::RaiseToHard());

    char cwd[4096];
    // getcwd fails when the path does not fit the buffer, and startup ends there.
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
      WriteEvent(0x30010001, "Failed to get current working directory", __LINE__);
      return 0x30010001;
    }
    // The directory the process starts in becomes the install path, so the service has to be
    // started from its install directory.
    SetInstallPath(cwd);
    DIAG_LOG(m_logger, kstr::diag::LV_INFO, "Starting in " << cwd);

    g_superAgent = std::make_unique<KxSuperAgent>("qrmserver.ini");
    DIAG_LOG(m_logger, kstr::diag::LV_INFO, "Agents created and initialised");

    KxI18nDefs::InitToSystemLocale();

    KxQRMInfo_wt info;
    // The time locale is optional: if the record cannot be read, startup goes on with the locale
    // already set.
    if (m_qrmProxy->GetQRMInfo(UniqueId(), info) == 0) {
      const std::string locale = makeString(info.timeLocale);
      // setlocale returns null for a locale the system lacks and leaves the current one in force,
      // so this is logged and does not stop the startup.
      if (std::setlocale(LC_TIME, locale.c_str()) != nullptr) {
        WriteEvent(0x11900007, locale, __LINE__);
      } else {
        WriteEvent(0x21900008, locale, __LINE__);
      }
    }

    KxUrl::enableDnsLookup(KxQRMSvrIniParameters::getDNSLookup() != 0);

    g_DNSCache = std::make_unique<KxDnsCache>(static_cast<unsigned>(KxQRMSvrIniParameters::getDNSCacheSize()),
                                              static_cast<unsigned>(KxQRMSvrIniParameters::getDNSCacheTimeout()));
    g_DNSCache->SetYourself();
    // The deadline is static and outlives the cache object, which is why Shutdown sets it back
    // separately.
    KxDnsCache::SetLookupDeadline(KxQRMSvrIniParameters::getDNSLookupTimeout());
    // Reverse answers (block pages, numeric URLs) are kept as many and as long.
    g_reverseDNSCache = std::make_unique<ReverseDnsCache>(
        static_cast<unsigned>(KxQRMSvrIniParameters::getDNSCacheSize()),
        static_cast<unsigned>(KxQRMSvrIniParameters::getDNSCacheTimeout()));
    g_reverseDNSCache->SetYourself();

    KxDALTConnectionStats::itself().registerMe();
    KxDALTConnectionStats::itself().startLogThread();

    // Both DALT servers get the address of a member of this service, so they must be stopped
    // before the service object is destroyed.
    g_daltTcp = std::make_unique<KxDALTTcpServer>(&m_directoryServiceProxy);
    g_daltTcp->Start();
    g_daltUdp = std::make_unique<KxDALTUdpServer>(&m_directoryServiceProxy);
    g_daltUdp->Start();
    g_blockMapCleaner = std::make_unique<KxBlockMapCleanup>();
    g_blockMapCleaner->Start();

    KxCategoryAgent* categories = KxCategoryAgent::itself();
    if (categories && categories->dbUpgradeNeeded()) categories->upgradeDatabase();
    return 0;
  } catch (const KxException& e) {
    WriteEvent(0x41900005, makeWideString(e.what()), __LINE__);
    return 0x41900005;
  } catch (const std::exception& e) {
    WriteEvent(0x41900005, makeWideString(e.what()), __LINE__);
    std::cout << kstr::ExceptionDescriptor(e) << std::endl;
    return 0x41900005;
  } catch (...) {
    WriteEvent(0x30010001, "Failed to get current working directory", __LINE__);
    return 0x30010001;
  }
}

KxErrorCode KxQRMService::Close() {
  const KxWString uid = UniqueId();
  const KxWString name = makeWideString(GetName());
  // The callback goes first, so that a move reported during the stop does not register again the
  // address withdrawn on the next line.
  m_serverProxy->DeregisterCallback(CONNECTION_CALLBACK, &m_connectionCallback);
  const KxErrorCode deregistered = m_serverProxy->DeregisterServiceAddress(name, ServerAddress(), uid);
  // A failed deregistration is only logged, because the objects and the frame must be released
  // anyway.
  if (deregistered != 0) WriteEvent(0x41900004, deregistered, __LINE__);
  const KxErrorCode shutdown = Shutdown();
  const KxErrorCode closed = CloseFrame();
  // Both steps have run by now; an error from Shutdown takes precedence over one from the frame.
  return shutdown != 0 ? shutdown : closed;
}

KxErrorCode KxQRMService::Shutdown() {
  // No report may reach an agent being deleted.
  m_timer.DeregisterRequest(&m_timerCallback);
  // A broker that hangs must not hold the stop: the agents join threads
  // that may wait for its answers (the database saver, the subscription).
  kstr::PolicyBroker::PolicyDB::RemoteDatastore::InterruptWaitingCalls();

  if (KxCategoryAgent* categories = KxCategoryAgent::itself()) {
    categories->cancelTransfer();
    DIAG_LOG(m_logger, LV_DEBUG, "Stopping any DB transfers");
  }
  KxDALTConnectionStats::itself().stopLogThread();
  // Each object is tested before use, so Shutdown also works after an Init that ended half way.
  if (g_daltTcp) {
    DIAG_LOG(m_logger, LV_DEBUG, "Stopping DALT TCP server");
    g_daltTcp->Stop();
    g_daltTcp.reset();
  }
  if (g_daltUdp) {
    DIAG_LOG(m_logger, LV_DEBUG, "Stopping DALT UDP server");
    g_daltUdp->Stop();
    g_daltUdp.reset();
  }
  if (g_blockMapCleaner) {
    g_blockMapCleaner->Stop();
    g_blockMapCleaner.reset();
  }
  // The agents go only after the servers and the cleaner have stopped, so that no work from those
  // threads meets a deleted agent.
  g_superAgent.reset();
  g_DNSCache.reset();
  KxDnsCache::SetLookupDeadline(0);
  g_reverseDNSCache.reset();
  return 0;
}

// Other status changes need no action, as the registered address still holds. Exceptions are
// logged here and kept from the code that delivers the callback.
void KxQRMService::ConnectionCallback(KxConnectionStatus status) {
  if (status != KxRemoteObject::OBJECT_MOVED) return;
  try {
    m_serverProxy->RegisterServiceAddress(makeWideString(GetName()), ServerAddress(), UniqueId());
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Registering the moved server failed: " << kstr::ExceptionDescriptor(e));
  } catch (...) {
    DIAG_LOG(m_logger, LV_ERROR, "Registering the moved server failed: unknown exception");
  }
}

// Exceptions stop here, so one failed report does not disturb the timer and the next is tried at
// the usual interval.
void KxQRMService::TimerCallback(KxCallback*) {
  try {
    ReportHealth();
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, LV_ERROR, "Health report failed: " << kstr::ExceptionDescriptor(e));
  } catch (...) {
    DIAG_LOG(m_logger, LV_ERROR, "Health report failed: unknown exception");
  }
}
