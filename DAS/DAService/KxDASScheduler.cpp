/*
 * Runs the agent's directory jobs one at a time from a loop on a pool thread. Start builds the
 * pool and queues the loop, the backup-restore job and, in UID mode, the configuration monitor
 * with its REST server. Other threads leave a task in m_pCurrentTask or raise m_bConfigUpdate
 * under m_tMutex and post m_tQueueEvent to wake the loop. A task that is set means busy, from the
 * request until ExecuteCurrentTask deletes it, and further requests are refused meanwhile. Stop
 * clears m_bRunning, wakes the loop and waits for its stop event before it stops the pool.
 */
#include "KxDASScheduler.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "KxDASBackupJob.h"
#include "KxDASConfig.h"
#include "KxDASConfigMonitor.h"
#include "KxDASDSBackup.h"
#include "KxDASDSStorage.h"
#include "KxDASDirSvcReset.h"
#include "KxDASDirSvcTask.h"
#include "KxDASDirSvcWork.h"
#include "KxDASEvent.h"
#include "KxDASIniParams.h"
#include "KxDASLDIFStorage.h"
#include "KxDASLogger.h"
#include "KxDASSyncService.h"
#include "KxExit.h"
#include "KxLDAPRecord.h"
#include "KxLdapConfig.h"
#include "KxTimePeriod.h"
#include "SystemRandom.h"
#include "create_webserver.h"
#include "webserver.h"
#include "Clock.h"

namespace {

typedef std::lock_guard<KxMutex> SchedulerGuard;

constexpr KxErrorCode kSchedulerFailed = 0xFFFFFFFF;
constexpr unsigned short kSchedulerNoDirectoryType = 99;
const char kSchedulerInvalidType[] = "Failed to update DAS configuration due to invalid Directory Server type.";

void SchedulerAllocationFailed(const char* label) {
  DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to allocate memory for " << label);
  DAS_EVENT(0x415C0001, label);
}

}  // namespace

// The port used when das.ini gives none. It is atomic and static, so it can be changed before a
// scheduler exists.
std::atomic<std::uint16_t> KxDASScheduler::s_usRestPort{KxDASScheduler::kRestPort};

KxDASScheduler::KxDASScheduler(KxDASConfig& config, KxDASIniParams& params)
    : m_tDASConfig(config), m_tDASIniParams(params), m_resthttpsource(params) {
  m_tDASConfig.SetScheduler(this);
}

KxDASScheduler::~KxDASScheduler() {
  // No request may reach the monitor once it is gone.
  m_webserver.reset();
  m_tDASConfig.SetScheduler(nullptr);
  // The pool goes before the monitor and the current task, because its threads run both of them.
  m_pPool.reset();
  m_pDASConfigMonitor.reset();
  DeleteCurrentTask();
  KxDASLDIFStorage::Destroy();
  KxDASDSStorage::Destroy();
  if (KxDASBackupJob::GetInstance()) KxDASBackupJob::Release();
}

// The loop, the backup-restore job and, in UID mode, the monitor each keep a thread for good, so
// at least one more is needed for the work they wait for. MaxThreads 1 in UID mode gives max(2, 4)
// = 4 threads; MaxThreads 8 gives 9.
int KxDASScheduler::PoolThreads(unsigned short usMaxThreads, bool bUIDMode) {
  const int held = bUIDMode ? 3 : 2;
  return std::max(static_cast<int>(usMaxThreads) + 1, held + 1);
}

// Returns 0 or kSchedulerFailed. After a failure the parts already started stay up until Stop or
// the destructor ends them.
KxErrorCode KxDASScheduler::Start() {
  KxDASSyncService::Start();
  // Read first, because MaxThreads and the UID mode decide the size of the pool.
  m_tDASIniParams.ReadIniFile("das.ini", 0);
  const bool uid = m_tDASIniParams.IsDASEnabledUID();
  KxDASBackupJob* backup = nullptr;
  {
    SchedulerGuard lock(m_tMutex);
    const unsigned short maxThreads = m_tDASIniParams.GetMaxThreads();
    const int threads = PoolThreads(maxThreads, uid);
    if (threads != maxThreads + 1)
      DAS_LOG(KxDASLogger::eSeverityWarning, "Thread pool raised to " << threads << " threads (MaxThreads "
                                                 << maxThreads << "): the scheduler loop, the backup-restore job"
                                                 << (uid ? ", the configuration monitor" : "")
                                                 << " each hold one thread");
    try {
      m_pPool = std::make_unique<kstr::NVC::Base::KxQueuedThreadPool>(threads, threads, 1000000, 0, 0, false);
    } catch (const std::bad_alloc&) {
      SchedulerAllocationFailed(" queued thread pool");
      return kSchedulerFailed;
    }
    m_pPool->Start();
    // Set before the loop is queued, since Run ends at once when IsRunning is false.
    m_bRunning = true;
    try {
      backup = KxDASBackupJob::GetInstance(this);
    } catch (const std::bad_alloc&) {
      SchedulerAllocationFailed(" backup-restore job");
      return kSchedulerFailed;
    }
  }
  if (m_tDASIniParams.IsDASEnabledHttps() == false)
    DAS_LOG(KxDASLogger::eSeverityWarning, "Synchronization service traffic is not encrypted (HttpsEnabled=0)");
  if (m_pPool->QueueWork(this) != 0) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to start a thread pool");
    DAS_EVENT(0x315C001C, " for scheduler job");
    return kSchedulerFailed;
  }
  {
    SchedulerGuard lock(m_tMutex);
    // Tells Stop that a loop exists which will post the stop event. Without a queued loop Stop
    // would wait for ever.
    m_bLoopQueued = true;
  }
  if (m_pPool->QueueWork(backup) != 0) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to start a thread pool");
    DAS_EVENT(0x315C001C, " for backup-restore job");
    return kSchedulerFailed;
  }
  if (!uid) return 0;
  m_pDASConfigMonitor = std::make_unique<KxDASConfigMonitor>(this, m_tDASConfig, m_tDASIniParams);
  // The server starts before the monitor is queued (a request meanwhile only
  // raises its flag), so that Start returns as soon as the monitor runs.
  m_resthttpsource.SetConfigMonitor(m_pDASConfigMonitor.get());
  StartRestServer();
  if (m_pPool->QueueWork(m_pDASConfigMonitor.get()) != 0) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to start a thread pool");
    DAS_EVENT(0x315C001C, " for config monitor job");
    return kSchedulerFailed;
  }
  return 0;
}

// The trigger asks for no credentials, so it listens on RestListenAddress
// (loopback unless das.ini says otherwise), on RestListenPort when set (two
// agents on one host). The agent works on without it.
static_assert(KxDASScheduler::kRestPort == KxDASIniParams::kDefaultRestListenPort,
              "das.ini's warnings name the port the trigger listens on");
void KxDASScheduler::StartRestServer() {
  const std::string address = m_tDASIniParams.GetRestListenAddress();
  const std::uint16_t configured = m_tDASIniParams.GetRestListenPort();
  // A configured port of 0 means that none is set.
  const std::uint16_t port = configured != 0 ? configured : s_usRestPort.load();
  try {
    auto server = std::make_unique<httpserver::webserver>(
        httpserver::create_webserver(port).bind_address(address).max_threads(5).connection_timeout(180));
    // The last argument makes paths below this one reach the resource too. The server keeps a
    // pointer to the member, which is why the destructor drops the server first.
    server->register_resource("/api/das/v1.0/sync", &m_resthttpsource, true);
    // The argument false makes start return instead of serving on this thread. The member is set
    // only after a successful start, so a server that could not bind is destroyed right here.
    server->start(false);
    m_webserver = std::move(server);
    DAS_LOG(KxDASLogger::eSeverityInfo, "REST service listening on " << (address.empty() ? "*" : address) << ":"
                                                                       << port);
  } catch (const std::exception& e) {
    DAS_LOG(KxDASLogger::eSeverityError,
            "Failed to start the REST service on " << address << ":" << port << ": " << e.what());
  }
}

// A fatal error state ends the loops just as Stop does, even though m_bRunning is still true then.
bool KxDASScheduler::IsRunning() {
  SchedulerGuard lock(m_tMutex);
  return m_bRunning && KxDASLogger::s_tLogger.GetErrorState() != KxDASLogger::eStateFatal;
}

KxErrorCode KxDASScheduler::GetStatus(DASStatusData& status) {
  KxDASLogger::s_tLogger.GetStatus(status);
  return 0;
}

void KxDASScheduler::UpdateConfig() {
  // Counts the calls that are dropped below as well.
  ++m_updateConfigCalls;
  SchedulerGuard lock(m_tMutex);
  // Nothing is queued while a task waits or runs; ExecuteCurrentTask itself calls
  // UpdateConfiguration once the job is over.
  if (m_pCurrentTask) return;
  m_bConfigUpdate = true;
  m_tQueueEvent.Post();
}

KxErrorCode KxDASScheduler::DoUpdate(const std::string& strServer, unsigned short usPort) {
  return Queue(false, strServer, usPort);
}

KxErrorCode KxDASScheduler::DoReset(const std::string& strServer, unsigned short usPort) {
  return Queue(true, strServer, usPort);
}

// Check and assignment share one lock, so two simultaneous requests cannot both find the place
// free. The place is taken from here on, not only once the job runs, so a second request is
// refused while the first still waits for the loop.
KxErrorCode KxDASScheduler::Queue(bool bReset, const std::string& strServer, unsigned short usPort) {
  SchedulerGuard lock(m_tMutex);
  if (m_pCurrentTask) {
    if (bReset) {
      DAS_LOG(KxDASLogger::eSeverityDebug, "Failed to schedule a reset. Another job is in progress");
      DAS_EVENT(0x315C0019);
    } else {
      DAS_LOG(KxDASLogger::eSeverityDebug, "Failed to schedule an update. Another job is in progress");
      DAS_EVENT(0x315C0018);
    }
    return kSchedulerFailed;
  }
  std::unique_ptr<KxDASDirSvc> job;
  try {
    if (bReset)
      job = std::make_unique<KxDASDirSvcReset>(*this);
    else
      job = std::make_unique<KxDASDirSvcWork>(*this);
  } catch (const std::bad_alloc&) {
    SchedulerAllocationFailed(bReset ? " reset job" : " update job");
    return kSchedulerFailed;
  }
  job->SetServername(strServer, usPort);
  try {
    // m_pCurrentTask owns the raw pointer until DeleteCurrentTask.
    m_pCurrentTask = new KxDASDirSvcTask(std::move(job));
  } catch (const std::bad_alloc&) {
    SchedulerAllocationFailed(" task");
    return kSchedulerFailed;
  }
  m_tQueueEvent.Post();
  return 0;
}

KxErrorCode KxDASScheduler::ReReadIniFile() {
  SchedulerGuard lock(m_tMutex);
  return m_tDASIniParams.ReadFileFromDisk("das.ini");
}

// Copies the configured attribute names into the static fields of KxLDAPRecord. For the GUID and
// the user ID the das.ini value replaces the directory's; for the two membership names both are
// set in turn and the ini value, coming later, wins. Type 99 fails before any name is set. A
// failed read of das.ini is returned, but the names are set all the same.
KxErrorCode KxDASScheduler::UpdateFieldNames(bool bReadIniFile) {
  SchedulerGuard lock(m_tMutex);
  KxLdapConfig& ldap = m_tDASConfig.getLdapConfig();
  const unsigned short type = ldap.getType();
  KxErrorCode result = 0;
  if (bReadIniFile) result = m_tDASIniParams.ReadIniFile("das.ini", 0);
  DAS_LOG(KxDASLogger::eSeverityDebug, "Type set to: " << type);
  if (type == kSchedulerNoDirectoryType) {
    DAS_LOG(KxDASLogger::eSeverityError, "Invalid Directory Server type. Please configure Directory Service.");
    DAS_EVENT(0x315C001A);
    return kSchedulerFailed;
  }
  auto set = [](const std::string& name, void (*setter)(const std::string&), const char* text) {
    // An empty setting keeps the name already in force, which may stem from an earlier
    // configuration.
    if (name.empty()) return;
    setter(name);
    DAS_LOG(KxDASLogger::eSeverityDebug, text << name);
  };
  auto either = [](const std::string& ini, const std::string& directory) { return ini.empty() ? directory : ini; };
  set(ldap.getEmailAddressAttr(), &KxLDAPRecord::SetMailAttribute, "Email attribute set to: ");
  set(ldap.getUserDNAttr(), &KxLDAPRecord::SetCNAttribute, "User DN attribute set to: ");
  set(either(m_tDASIniParams.GetObjectGUIDAttr(), ldap.getObjectGUIDAttr()), &KxLDAPRecord::SetGUIDAttribute,
      "GUID attribute set to: ");
  set(either(m_tDASIniParams.GetLogonUserIdAttr(), ldap.getUserIDAttr()), &KxLDAPRecord::SetUserIDAttribute,
      "User ID attribute set to: ");
  set(ldap.getMemberOfAttr(), &KxLDAPRecord::SetMemberOfAttribute, "MemberOf attribute set to: ");
  set(ldap.getMemberAttr(), &KxLDAPRecord::SetGroupMembershipAttribute, "Group membership attribute set to: ");
  set(m_tDASIniParams.GetMemberOfAttr(), &KxLDAPRecord::SetMemberOfAttribute,
      "MemberOf (ini file) attribute set to: ");
  set(m_tDASIniParams.GetGroupMembershipAttr(), &KxLDAPRecord::SetGroupMembershipAttribute,
      "Group membership (ini file) attribute set to: ");
  KxLDAPRecord::SetNoEmptyEmail(m_tDASIniParams.IsNoEmptyEmail());
  // Has to follow the setters above, because it registers the membership name they settled on.
  KxLDAPRecord::IgnoreAttribute(KxLDAPRecord::GetGroupMembershipAttribute());
  KxLDAPRecord::IgnoreAttribute(KxLDAPRecord::GetPrimaryGroupAttribute());
  KxLDAPRecord::IgnoreAttribute("KxNestedGroup");
  return result;
}

// Picks a time in the daily window on an allowed day. All times are minutes since midnight.
// Returns false for an unusable day mask and leaves tResult alone then.
bool KxDASScheduler::GetNextTime(const KxTimeAndDate& tCurrent, std::uint16_t usDaysMask,
                                 std::uint16_t usStartMinutes, std::uint16_t usEndMinutes, bool bRandomize,
                                 KxTimeAndDate& tResult) {
  // Mask 0 wraps to 65535 when 1 is taken off, so this one comparison refuses 0 as well as
  // anything above 127, the seven day bits.
  if (static_cast<std::uint16_t>(usDaysMask - 1) > 126) return false;
  std::uint16_t cur = static_cast<std::uint16_t>(tCurrent.GetHour() * 60 + tCurrent.GetMinute());
  const std::uint16_t start = usStartMinutes;
  std::uint16_t end = usEndMinutes;
  // A window across midnight is stretched past 1440: 22:00 to 06:00 becomes 1320 to 1800. Equal
  // hours give a full day.
  if (start >= end) {
    end += 1440;
    if (cur < start) cur += 1440;
  }
  // Counts from now when now lies in the window with at least 16 minutes left, otherwise from the
  // start of the window.
  const std::uint16_t base = (start <= cur && cur <= end && end - cur >= 16) ? cur : start;
  std::uint16_t range = static_cast<std::uint16_t>(end - base);
  // Keeps the range above zero for the modulo. In a window shorter than 15 minutes the time may
  // therefore fall after its end.
  if (range <= 14) range = 15;
  // The process-wide generator stays untouched: the same draw as srand(now) then rand().
  const std::uint16_t period = bRandomize
                                   ? static_cast<std::uint16_t>(
                                         kstr::SeededRand(static_cast<unsigned>(kstr::Clock::Time()), 1) % range + 1)
                                   : range;
  // At 23:00 in a 22:00 to 06:00 window the base is 1380 and the range 420. A draw of 120 gives
  // 1500, which is one day and minute 60, so 01:00 on the next day.
  const unsigned total = static_cast<unsigned>(base) + period;
  const int days = static_cast<int>(total / 1440);
  const unsigned minute = total % 1440;
  tResult = tCurrent.AtTimeOfDay(static_cast<int>(minute / 60), static_cast<int>(minute % 60));
  // Multiplying by 129 puts a second copy of the mask seven bits higher, so the day bit can run on
  // into the next week. With only day 0 allowed the value is 129, and from day 6 (bit 64) one step
  // reaches 128, which matches.
  const unsigned bits = static_cast<unsigned>(usDaysMask) * 129u;
  unsigned dayBit = 1u << tResult.GetDayOfWeek();
  // A time already past today moves to tomorrow. When the total went over midnight it is ahead
  // anyway, so no check is needed.
  if (days == 0 && tCurrent > tResult) {
    tResult.AddDays(1);
    dayBit <<= 1;
  }
  for (int step = 0; step < 7 && (bits & dayBit) == 0; ++step) {
    tResult.AddDays(1);
    dayBit <<= 1;
  }
  // Added last, so that the mask is tested against the day on which the window opens and not the
  // day after midnight.
  tResult.AddDays(days);
  return true;
}

// Gives the next time and a new job, which the caller owns. It returns false without a job when
// the scheduler is stopping or no day is allowed.
bool KxDASScheduler::ScheduleNext(KxTimeAndDate& tPrev, KxTimeAndDate& tNext, KxRunnable** ppRunnable) {
  if (!IsRunning()) return false;
  const std::uint16_t days = static_cast<std::uint16_t>(m_tDASConfig.GetDays() & 0xFF);
  const std::uint16_t startMinutes = static_cast<std::uint16_t>(m_tDASConfig.GetStartHour() * 60);
  const std::uint16_t endMinutes = static_cast<std::uint16_t>(m_tDASConfig.GetEndHour() * 60);
  const KxTimeAndDate now = KxTimeAndDate::Now();
  // A planned time still ahead is kept while the settings are the same, so waking the loop for a
  // request does not draw another random time.
  if (now >= tPrev || days != m_usDays || startMinutes != m_usStartMinutes || endMinutes != m_usEndMinutes) {
    m_usDays = days;
    m_usStartMinutes = startMinutes;
    m_usEndMinutes = endMinutes;
    if (!GetNextTime(now, days, startMinutes, endMinutes, true, tNext)) return false;
  } else {
    tNext = tPrev;
  }
  *ppRunnable = new KxDASDirSvcTask(std::make_unique<KxDASDirSvcWork>(*this));
  return true;
}

void KxDASScheduler::DeleteCurrentTask() { delete m_pCurrentTask.exchange(nullptr); }

void KxDASScheduler::ExecuteCurrentTask() {
  // das.ini is read again before each job. If the names cannot be set, the task is dropped without
  // running and the cleanup below still applies.
  if (UpdateFieldNames(true) != 0) {
    DAS_LOG(KxDASLogger::eSeverityCritical, kSchedulerInvalidType);
    DAS_EVENT(0x315C0009);
  } else {
    KxDASLogger::s_tLogger.Reset(100);
    if (KxDASBackupJob* backup = KxDASBackupJob::GetInstance()) backup->Sleep();
    // Updates of the configuration are held off while the job works with it, and allowed again
    // before UpdateConfiguration.
    m_tDASConfig.MayUpdate(false);
    // Runs without m_tMutex, so that Queue can refuse requests and Stop can reach the task
    // meanwhile.
    m_pCurrentTask.load()->Run();
    m_tDASConfig.MayUpdate(true);
    m_tDASConfig.UpdateConfiguration(false);
  }
  // Stop calls the task under this lock, so the task cannot be deleted in the middle of that call.
  SchedulerGuard lock(m_tMutex);
  DeleteCurrentTask();
  KxDASDSStorage::Destroy();
  KxDASLDIFStorage::Destroy();
}

// Each turn plans a job, waits for its time or a signal, settles which task runs and executes it.
// An invalid directory type at the start is only a warning, since a later configuration update can
// mend it.
void KxDASScheduler::Run() {
  KxTimeAndDate tPrev;
  std::unique_ptr<KxRunnable> scheduled;
  if (UpdateFieldNames(false) != 0) {
    DAS_LOG(KxDASLogger::eSeverityWarning, kSchedulerInvalidType);
    DAS_EVENT(0x315C0009);
  }
  if (!KxDASDSBackup::Initialize(m_tDASIniParams)) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "Failed to initialize DAS backup.");
    DAS_EVENT(0x315C001B);
  }
  bool nothingScheduled = false;
  while (IsRunning()) {
    KxTimeAndDate tNext;
    // Read anew in each turn, so a changed poll period counts from the next turn on.
    const KxTimePeriod wait(0, 0, 0, static_cast<long>(m_tDASIniParams.GetSchedulerPollPeriod()));
    DAS_LOG(KxDASLogger::eSeverityDebug, std::string(68, '*'));
    KxRunnable* next = nullptr;
    if (ScheduleNext(tPrev, tNext, &next)) {
      scheduled.reset(next);
      const std::string text = tNext.FormatLocaltime("%c");
      DAS_LOG(KxDASLogger::eSeverityInfo, "Next update is scheduled for " << text);
      DAS_EVENT(0x115C0041, text);
      KxDASLogger::s_tLogger.SetNextUpdateTime(tNext);
      tPrev = tNext;
      nothingScheduled = false;
    } else {
      scheduled.reset();
      nothingScheduled = true;
    }
    bool signalled = false;
    // The wait ends after each poll period to look at the clock and IsRunning again, which is how
    // a fatal error state is noticed without a signal. With nothing scheduled, only a signal or
    // the end leaves this loop.
    while (IsRunning() && (nothingScheduled || KxTimeAndDate::Now() < tNext)) {
      if (m_tQueueEvent.Wait(wait)) {
        signalled = true;
        break;
      }
    }
    if (signalled || m_bConfigUpdate) {
      DAS_LOG(KxDASLogger::eSeverityDebug, "\nAn external service call.");
      // The prepared job is discarded, but tPrev keeps its time, so the next turn plans the same
      // moment again if it is still ahead.
      if (scheduled) {
        scheduled->Stop();
        DAS_LOG(KxDASLogger::eSeverityDebug, "Deleting scheduled job.");
        scheduled.reset();
      }
      // The exchange clears the flag and reads it in one step, so an update arriving afterwards
      // raises it again and is not lost.
      if (m_bConfigUpdate.exchange(false) && UpdateFieldNames(true) != 0) {
        DAS_LOG(KxDASLogger::eSeverityCritical, kSchedulerInvalidType);
        DAS_EVENT(0x315C0009);
      }
    }
    // Stop posts the same event to wake the loop, so a signal does not always mean work.
    if (!IsRunning()) break;
    if (scheduled) {
      DAS_LOG(KxDASLogger::eSeverityDebug, "Executing scheduled job.");
      // Taken so that a request through Queue cannot slip in between the check and the assignment.
      SchedulerGuard lock(m_tMutex);
      if (m_pCurrentTask)
        scheduled.reset();  // a request came first: it runs, the schedule waits
      else
        m_pCurrentTask = scheduled.release();
    }
    if (m_pCurrentTask) ExecuteCurrentTask();
    if (!IsRunning()) break;
    KxDASLogger::s_tLogger.Reset(100);
    KxDASLogger::s_tLogger.SetDASStatus(DAS_IDLE);
  }
  if (scheduled) {
    DAS_LOG(KxDASLogger::eSeverityDebug, "Deleting scheduled job.");
    scheduled.reset();
  }
  if (KxDASLogger::s_tLogger.GetErrorState() == KxDASLogger::eStateFatal) {
    DAS_LOG(KxDASLogger::eSeverityFatal, "DAS exits");
    kstr::Exit(0);
    // Reached only when a test's exit hook returns: let Stop end.
  }
  // Posted last, because Stop goes on to shut down the pool as soon as it sees this event.
  m_tStopEvent.Post();
}

void KxDASScheduler::Stop() {
  // The loop's and the monitor's stop events are posted once: a second
  // Stop would wait on them for ever.
  if (m_bStopped.exchange(true)) return;
  KxDASSyncService::Stop();
  if (KxDASBackupJob* backup = KxDASBackupJob::GetInstance()) backup->Stop();
  bool loopQueued;
  {
    SchedulerGuard lock(m_tMutex);
    // Only asks the task to end; the loop still deletes it.
    if (KxRunnable* task = m_pCurrentTask.load()) task->Stop();
    m_bRunning = false;
    loopQueued = m_bLoopQueued;
  }
  if (m_pDASConfigMonitor) m_pDASConfigMonitor->Stop();
  if (m_webserver) m_webserver->stop();
  KxLDAPRecord::ClearSidMap();
  // Wakes the loop from its wait, so that it sees m_bRunning cleared without waiting out the poll
  // period.
  m_tQueueEvent.Post();
  // Waited for without m_tMutex, which the loop needs to delete its task and to check IsRunning.
  if (loopQueued) m_tStopEvent.Wait();
  SchedulerGuard lock(m_tMutex);
  if (m_pPool) m_pPool->Stop();
}
