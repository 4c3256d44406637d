/*
 * Puts delivered database files in service on a thread of its own. Callers leave a bit per event
 * kind in m_pending and post m_wake; Run drains the bits and Handle carries out each event,
 * catching what it throws. m_transferLock ties m_loading to the cache's state, so a cancel cannot
 * reset the cache in the middle of a load. A metadata write that failed is remembered in
 * m_objectModelPending and repeated before the next event's own work.
 */
#include "KxTransferTimer.h"

#include <cstdint>
#include <exception>

#include "Clock.h"
#include "KxCategoryAgent.h"
#include "KxDbTransfer.h"
#include "KxDbTransferConfigurationCache.h"
#include "KxFileSystem.h"
#include "KxPath.h"

using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;
using kstr::diag::LV_WARN;

const char* const KxTransferTimer::s_forceDownload = "forceDownload.txt";

namespace {
// How long one wait for the first load lasts before the exit flag is read.
constexpr long kLoadPollMs = 20;

// Unsigned 32-bit seconds since 1970 last until 2106.
std::uint32_t Now() { return static_cast<std::uint32_t>(kstr::Clock::Time()); }

bool Delivered(const char* name) { return KxFileSystem::Exists(KxPath(name)); }

// "version 00007 of 2016-12-25" of the live master database.
std::string Live(KxCategoryAgent& agent) {
  // A date such as 2016-12-25 needs 11 bytes with its terminator, so 12 are enough; starting empty
  // keeps the text valid if nothing is written.
  char version[12] = "", date[12] = "";
  agent.getVersion(version, sizeof version);
  agent.getDate(date, sizeof date);
  return std::string("version ") + version + " of " + date;
}
}  // namespace

KxTransferTimer::KxTransferTimer(KxDbTransferConfigurationCache* cache, KxCategoryAgent* agent)
    : m_cache(cache), m_agent(agent), m_logger("FilteringService.Categories.Load") {}

// The thread must end here, while the members Run uses still exist and the Stop override can still
// be reached.
KxTransferTimer::~KxTransferTimer() { Shutdown(); }

void KxTransferTimer::transfer(eEventType event) {
  if (event != EVENT_TRANSFER_NOW && event != EVENT_RTU) return;
  // The bit is set before the post, so the woken loop finds it. Equal events merge:
  // EVENT_TRANSFER_NOW is bit value 2 and EVENT_RTU 8, so posting both, however often, gives 10.
  m_pending.fetch_or(Bit(event));
  m_wake.Post();
}

void KxTransferTimer::cancel() {
  // Held across the test and both resets, so that no load can begin between them.
  std::lock_guard<std::mutex> lock(m_transferLock);
  if (m_cache == nullptr || m_loading) return;
  m_cache->SetBytesDone(0);
  m_cache->SetState(KxDbTransfer::STATE_IDLE);
}

void KxTransferTimer::Stop() {
  cancel();
  // Set before the post; otherwise the loop could wake, see no exit and wait again.
  m_exit = true;
  m_wake.Post();
}

KxCategoryAgent* KxTransferTimer::Agent() const {
  // The agent that started us, not the published slot: tests swap the slot
  // while a service's timer runs.
  return m_agent != nullptr ? m_agent : KxCategoryAgent::itself();
}

void KxTransferTimer::Run() {
  // The agent's wait has no limit; polling it keeps Stop able to end us
  // when the first load never comes.
  while (!m_exit) {
    KxCategoryAgent* agent = Agent();
    // Without an agent the comma expression sleeps for one poll and yields false, which keeps the
    // loop from spinning.
    if (agent != nullptr ? agent->WaitForDBLoad(kLoadPollMs) : (KxThread::Sleep(kLoadPollMs), false)) break;
  }
  if (m_exit) return;
  m_pastInitialLoad = true;
  while (!m_exit) {
    m_wake.Wait();
    // Reset comes before the exchange: a post arriving in between costs at most an empty round,
    // whereas resetting afterwards could wipe out the wake-up of a bit not yet taken.
    m_wake.Reset();
    if (m_exit) break;
    const unsigned pending = m_pending.exchange(0);
    // The order is fixed whatever the order of posting: the master database first, then the
    // real-time update.
    for (eEventType event : {EVENT_TRANSFER_NOW, EVENT_RTU}) {
      if ((pending & Bit(event)) == 0) continue;
      if (KxCategoryAgent* agent = Agent()) Handle(*agent, event);
      m_lastEvent = event;
      // Raised last, so whoever sees the new count also finds the event handled and m_lastEvent
      // set. An event that found no agent is counted too.
      ++m_eventsTaken;
    }
  }
}

void KxTransferTimer::Handle(KxCategoryAgent& agent, eEventType event) {
  // A failed service call ends this event only; the live databases stay.
  try {
    // If this throws, the event's own load is skipped and the flag stays set for the next event.
    if (m_objectModelPending) LoadObjectModel(agent);
    if (event == EVENT_TRANSFER_NOW) {
      TransferDatabase(agent);
    } else {
      TransferRTU(agent);
    }
  } catch (const std::exception& ex) {
    DIAG_LOG(m_logger, LV_ERROR, "KxTransferTimer: transfer event " << event << " failed: " << ex.what());
  } catch (...) {
    DIAG_LOG(m_logger, LV_ERROR, "KxTransferTimer: transfer event " << event << " failed");
  }
  SetIdle();
}

void KxTransferTimer::SetLoading(unsigned state) {
  std::lock_guard<std::mutex> lock(m_transferLock);
  m_loading = true;
  if (m_cache != nullptr) m_cache->SetState(state);
}

void KxTransferTimer::SetIdle() {
  std::lock_guard<std::mutex> lock(m_transferLock);
  // An event that found no delivery never marked a load, so the cache's state is left alone.
  if (!m_loading) return;
  m_loading = false;
  if (m_cache == nullptr) return;
  m_cache->SetState(KxDbTransfer::STATE_IDLE);
  m_cache->SetBytesDone(0);
}

void KxTransferTimer::TransferDatabase(KxCategoryAgent& agent) {
  const char* const delivered = KxDbTransfer::s_localFilename;
  // Recorded before the file is looked for, so a missing delivery still counts as an attempt.
  if (m_cache != nullptr) m_cache->SetLastDownloadAttempt(Now());
  if (!Delivered(delivered)) {
    DIAG_LOG(m_logger, LV_INFO,
             "KxTransferTimer: no database delivered as " << delivered << "; " << Live(agent) << " stays in service");
    return;
  }
  // Taken before the load, because afterwards Live may name the new database.
  const std::string previous = Live(agent);
  DIAG_LOG(m_logger, LV_INFO, "KxTransferTimer: loading " << delivered << " to replace " << previous);
  SetLoading(KxDbTransfer::STATE_LOADING);
  const KxDbTransfer::eTransferResult result = agent.loadDatabase(delivered, KxDbTransfer::s_databaseFilename);
  if (result == KxDbTransfer::ERROR_LOADING) {
    // Left in place: it may still be being written, and the next event tries
    // it again.
    DIAG_LOG(m_logger, LV_ERROR,
             "KxTransferTimer: " << delivered << " was refused (see the load's error above); " << previous
                                 << " stays in service");
    return;
  }
  // ERROR_WRITING gets here as well: the database is in service then, and just its metadata are
  // outstanding.
  if (m_cache != nullptr) m_cache->SetLastSuccessfulDownload(Now());
  if (result == KxDbTransfer::ERROR_WRITING) {
    m_objectModelPending = true;
    DIAG_LOG(m_logger, LV_WARN,
             "KxTransferTimer: " << Live(agent)
                                 << " is in service; its metadata could not be written and are written again at the "
                                    "next transfer event");
    return;
  }
  DIAG_LOG(m_logger, LV_INFO, "KxTransferTimer: " << Live(agent) << " is in service");
}

void KxTransferTimer::TransferRTU(KxCategoryAgent& agent) {
  const char* const delivered = KxDbTransfer::s_rtuLocalFilename;
  if (!Delivered(delivered)) {
    DIAG_LOG(m_logger, LV_INFO, "KxTransferTimer: no real-time update delivered as " << delivered);
    return;
  }
  SetLoading(KxDbTransfer::STATE_LOADING);
  const unsigned result = agent.LoadRTUFile(KxCategoryAgent::s_rtuFilename, delivered);
  // Read after the load, so it is the new version on success and the one still serving on a
  // refusal.
  const unsigned long version = agent.GetRTUVersion();
  if (result != 0) {
    DIAG_LOG(m_logger, LV_ERROR,
             "KxTransferTimer: " << delivered << " was refused (code 0x" << std::hex << result << std::dec
                                 << "); real-time update version " << version << " stays in service");
    return;
  }
  DIAG_LOG(m_logger, LV_INFO, "KxTransferTimer: real-time update version " << version << " is in service");
}

void KxTransferTimer::LoadObjectModel(KxCategoryAgent& agent) {
  SetLoading(KxDbTransfer::STATE_LOAD_WRITE_TO_OM);
  const char* const live = KxDbTransfer::s_databaseFilename;
  // Loading the live file onto its own name re-reads it. The chain stops at the first failure, and
  // any failure keeps the rewrite pending.
  const bool written = agent.loadDatabase(live, live) == KxDbTransfer::SUCCEEDED && agent.ReloadCategories() &&
                       agent.ReloadProtocols();
  m_objectModelPending = !written;
  if (written) {
    DIAG_LOG(m_logger, LV_INFO, "KxTransferTimer: the metadata of " << Live(agent) << " are written");
  } else {
    DIAG_LOG(m_logger, LV_ERROR, "KxTransferTimer: the metadata of " << Live(agent) << " could not be written again");
  }
}
