/*
 * Runs the directory agent in process: it builds the ini parameters, configuration and scheduler,
 * registers itself with the framework and starts the scheduler, all during construction. Remote
 * operations arrive with wide strings, are turned into UTF-8 by Cast or KxDASToUtf8, go to the
 * scheduler, and have their results widened again on the way back. ApplyFilter alone among them
 * works without the scheduler. The start hook is shared by the whole process and guarded by its
 * own mutex, while m_bRunning links Stop to the loop in TriggerUpdate.
 */
#include "KxDAService.h"

#include <memory>
#include <mutex>
#include <utility>

#include "KxDASConfig.h"
#include "KxDASContext.h"
#include "KxDASFilter.h"
#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxDASScheduler.h"
#include "KxDASTypes.h"
#include "KxIString.h"
#include "KxRegistrationFactory.h"
#include "KxSleep.h"

namespace kxdaservice {

// Register and Unregister must both use this name. It is not KXDASERVICE_NAME, under which the
// framework locates the service.
constexpr const char kDisplayName[] = "DAService";

// A function-local static is built on first use, so a hook can be set even while other static
// objects are still being constructed.
std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out a reference to shared state, so callers hold HookMutex for as long as they use it.
KxDAService::StartHook& Hook() {
  static KxDAService::StartHook hook;
  return hook;
}

KxWString ToWide(const std::string& utf8) {
  KxWString wide;
  KxIString::UTF8ToWide(utf8, wide);
  return wide;
}

}  // namespace kxdaservice

namespace kds = kxdaservice;

extern "C" {
// Protected visibility exports the symbol but binds calls from inside the library to this
// definition; the kxdirsync functions below depend on that.
__attribute__((visibility("protected"))) const char* _GetVersion() { return "8.5.3"; }
__attribute__((visibility("protected"))) const char* _GetDescription() { return "Kestrion Directory Agent Service"; }
__attribute__((visibility("protected"))) const char* _GetBuild() { return "999"; }
__attribute__((visibility("protected"))) const char* _GetProductName() { return "Kestrion Directory Agent"; }
}

namespace kxdirsync {
const char* LibraryVersion() { return _GetVersion(); }
const char* LibraryDescription() { return _GetDescription(); }
const char* LibraryBuild() { return _GetBuild(); }
const char* LibraryProductName() { return _GetProductName(); }
}  // namespace kxdirsync

// Takes effect only for later Start calls. As the constructor already calls Start, a hook meant
// for a new service must be set before it is made; an empty function brings back the scheduler's
// own Start.
void KxDAService::SetStartHook(StartHook hook) {
  std::lock_guard<std::mutex> lock(kds::HookMutex());
  kds::Hook() = std::move(hook);
}

// The parts are held by unique_ptr while they are built, because the destructor does not run when
// a constructor throws: if loading the configuration fails, params and config are still freed.
KxDAService::KxDAService() {
  auto params = std::make_unique<KxDASIniParams>();
  auto config = std::make_unique<KxDASConfig>(params->IsDASEnabledUID());
  config->SetIniParams(params.get());
  config->UpdateConfiguration(true);
  auto scheduler = std::make_unique<KxDASScheduler>(*config, *params);
  // Ownership moves to the raw members only once all three parts exist, and release cannot throw,
  // so the hand-over never stops halfway. Start uses m_pScheduler and therefore has to come after
  // this.
  m_pIniParams = params.release();
  m_pConfig = config.release();
  m_pScheduler = scheduler.release();
  KxRegistrationFactory::getRegistrationManager(0)->Register(kds::kDisplayName, this);
  Start();
}

// Stop comes first because it still uses the scheduler. The parts then go in reverse order of
// construction: the scheduler was built on the configuration and the parameters, and the
// configuration was given the parameters' pointer.
KxDAService::~KxDAService() {
  Stop();
  KxRegistrationFactory::getRegistrationManager(0)->Unregister(kds::kDisplayName, this);
  delete m_pScheduler;
  m_pScheduler = nullptr;
  delete m_pConfig;
  m_pConfig = nullptr;
  delete m_pIniParams;
  m_pIniParams = nullptr;
}

void KxDAService::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  if (m_pConfig) m_pConfig->PrintSelf(stream, level);
  if (m_pIniParams) m_pIniParams->PrintSelf(stream, level);
}

KxErrorCode KxDAService::GetVersion(int& version) {
  version = KXDASERVICE_VERSION;
  return 0;
}

KxErrorCode KxDAService::Start() {
  DAS_LOG(KxDASLogger::eSeverityInfo, "Starting DAS Service...");
  StartHook hook;
  {
    // The hook is copied under the lock but called outside it, so a hook that itself calls
    // SetStartHook does not deadlock.
    std::lock_guard<std::mutex> lock(kds::HookMutex());
    hook = kds::Hook();
  }
  const KxErrorCode code = hook ? hook(*m_pScheduler) : m_pScheduler->Start();
  if (code != 0) DAS_LOG(KxDASLogger::eSeverityError, "DAS Scheduler failed to start, error code: " << code);
  DAS_LOG(KxDASLogger::eSeverityInfo, "DAS Service started");
  return 0;
}

// The destructor calls this again after an explicit Stop, so the scheduler's Stop has to accept a
// second call.
void KxDAService::Stop() {
  DAS_LOG(KxDASLogger::eSeverityInfo, "Stopping DAS Service...");
  m_pScheduler->Stop();
  m_tMutex.Lock();
  // TriggerUpdate reads this atomic flag without taking m_tMutex, and notices the change only
  // after finishing its current pass and sleep.
  m_bRunning = false;
  m_tMutex.Unlock();
  DAS_LOG(KxDASLogger::eSeverityInfo, "DAS Service stopped");
}

void KxDAService::Cast(const DAServiceConnect& host, const KxWString& context, std::string& hostname,
                       std::string& user, std::string& contextOut, std::string& password) {
  hostname = KxDASToUtf8(host.hostname);
  user = KxDASToUtf8(host.user);
  contextOut = KxDASToUtf8(context);
  // From here the password is plain text in the caller's string, so it must not reach a log.
  password = KxDASToUtf8(host.pass.Decrypt());
}

KxErrorCode KxDAService::GetStatus(DASStatusData& status) {
  m_pScheduler->GetStatus(status);
  return 0;
}

KxErrorCode KxDAService::Update(const KxWString& hostname, const unsigned short& port) {
  return m_pScheduler->DoUpdate(KxDASToUtf8(hostname), port);
}

KxErrorCode KxDAService::Reset(const KxWString& hostname, const unsigned short& port) {
  return m_pScheduler->DoReset(KxDASToUtf8(hostname), port);
}

KxErrorCode KxDAService::Test(const DAServiceConnect& host, const DAServiceContext& context, DASTestStatus& status) {
  std::string hostname, user, dn, password;
  Cast(host, context.context, hostname, user, dn, password);
  // Cast delivers the DN before the password, while DoTest takes the password before the DN. All
  // are std::string, so a mix-up would still compile.
  return m_pScheduler->DoTest(hostname, host.port, user, password, dn, status);
}

KxErrorCode KxDAService::TestDependency(const DAServiceConnect& host, const DAServiceContext& rootContext,
                                        const DASContextList_wt& contexts, DASTestStatus& rootStatus,
                                        DASContextDependencyList_wt& depends) {
  std::string hostname, user, rootDN, password;
  Cast(host, rootContext.context, hostname, user, rootDN, password);
  const KxDASContext root(rootDN, static_cast<DASScopeType>(rootContext.userScope),
                          static_cast<DASScopeType>(rootContext.groupScope), false, 0);
  // Without a host name there is nothing to connect to: the root counts as successful and the
  // dependencies are still worked out from the contexts alone.
  if (!hostname.empty()) {
    m_pScheduler->DoTest(hostname, host.port, user, password, rootDN, rootStatus);
  } else {
    rootStatus = TEST_SUCCESS;
  }
  depends.clear();
  for (const DAServiceContext& c : contexts) {
    const KxDASContext child(KxDASToUtf8(c.context), static_cast<DASScopeType>(c.userScope),
                             static_cast<DASScopeType>(c.groupScope), false, 0);
    // Results keep the order of contexts, one for each: three contexts give three entries, and
    // entry 1 tells how contexts[1] depends on the root.
    depends.push_back(child.Depends(root));
  }
  return 0;
}

KxErrorCode KxDAService::ApplyFilter(const KxWString& pattern, const KxWString& replace, const KxWString& text,
                                     const DASFilterTypeLcl& type, KxWString& result, DASFilterStatusLcl& status) {
  const KxDASFilter filter(pattern, replace, type);
  status = LCL_FILTER_OK;
  filter.DoFilter(text, result);
  return 0;
}

namespace kxdaservice {

// Hands the scheduler's UTF-8 results to the caller as wide strings, only
// after a successful search.
void TakeResults(DASTestStatus status, const StringList_t& found, StringList_wt& result) {
  // Returning before the clear leaves whatever the caller's list held, so status must be checked
  // before result is used.
  if (status != TEST_SUCCESS) return;
  result.clear();
  for (const std::string& s : found) result.push_back(ToWide(s));
}

}  // namespace kxdaservice

// The return value is 0 whatever the search does; its outcome is in status. Hits are gathered in a
// local list first, so those of a failed search never reach result.
KxErrorCode KxDAService::Query(const DAServiceConnect& host, const KxWString& context, const KxWString& filter,
                               const unsigned&, const unsigned&, const bool&, DASTestStatus& status,
                               StringList_wt& result) {
  std::string hostname, user, dn, password;
  Cast(host, context, hostname, user, dn, password);
  StringList_t found;
  m_pScheduler->DoQuery(hostname, host.port, user, password, dn, KxDASToUtf8(filter), status, found);
  kds::TakeResults(status, found, result);
  return 0;
}

// Takes the same path as Query, with the name and search type as further criteria.
KxErrorCode KxDAService::Find(const DAServiceConnect& host, const KxWString& context, const KxWString& filter,
                              const KxWString& name, const unsigned&, const unsigned&, const bool&,
                              const DASSearchType& searchType, DASTestStatus& status, StringList_wt& result) {
  std::string hostname, user, dn, password;
  Cast(host, context, hostname, user, dn, password);
  StringList_t found;
  m_pScheduler->DoFind(hostname, host.port, user, password, dn, KxDASToUtf8(filter), KxDASToUtf8(name), searchType,
                       status, found);
  kds::TakeResults(status, found, result);
  return 0;
}

void KxDAService::TriggerUpdate(const std::string& filePath) {
  const std::string server;
  const unsigned short port = 0;
  KxSleep sleep(1000);
  while (m_bRunning) {
    if (m_pIniParams->IniFileStat(filePath, m_iniStat)) {
      // The ini file is read again even when a job is running; only the configuration reload and
      // the update depend on the idle state.
      m_pScheduler->ReReadIniFile();
      DASStatusData status;
      m_pScheduler->GetStatus(status);
      if (status.lastStatus != DAS_IDLE) {
        DAS_LOG(KxDASLogger::eSeverityError, "DAS is currently synching with DS.  Cannot update at this time.");
      } else {
        // The reload precedes Update so that the requested update is made after the new
        // configuration is in place.
        m_pConfig->UpdateConfiguration(true);
        Update(kds::ToWide(server), port);
        DAS_LOG(KxDASLogger::eSeverityDebug, "Manually update DS and send it to sync server");
      }
    }
    // Sleeping at the end of the pass lets the first check happen at once.
    sleep.Sleep();
  }
}
