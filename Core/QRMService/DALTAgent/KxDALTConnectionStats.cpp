/*
 * Collects counts and time stamps of finished requests and turns them into a text report, a
 * rate-limited line for slow requests and a warning when many lookups hang in DNS. A finishing
 * request writes to its thread's shard through merge; nothing is averaged then. PrintSelf does
 * that work under m_sync: gatherShards rebuilds m_stats from the shards, then updateStats derives
 * averages, peaks and load from it, so the two must run in that order. The DNS watch is separate:
 * LogThread calls log() periodically, which compares the blocked lookups with the peak of live
 * connections since the previous check.
 */
#include "KxDALTConnectionStats.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>

#include "Clock.h"
#include "KxApplication.h"
#include "KxDiagManager.h"
#include "KxDnsCache.h"
#include "KxEvent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRegistrationFactory.h"
#include "KxRegistrationManager.h"
#include "KxSleep.h"
#include "KxThread.h"

namespace {
const char kDALTConnectionStatsInspectionName[] = "FilteringService.DALT.DALTConnectionStats";
constexpr unsigned kStatsComponent = 0x1518000;
constexpr std::uint32_t kDnsWarningEvent = 0x21510000;
constexpr std::uint32_t kDnsErrorEvent = 0x41510000;
// Limit for the report's percentage of slow responses only; the slow-request line compares with
// m_LatencyLogThreshold instead.
constexpr float kSlowResponseMs = 3000;

struct SlotName {
  int type;
  const char* name;
};
// Slot order; types 128 to 143 sit at type - 128.
const SlotName kSlotNames[KxDALTConnectionStats::kSlots] = {
    {128, "ServerStatus"},       {129, "UrlLookupOld"},         {130, "no request"},
    {131, "UrlLookup"},          {132, "LogUrl"},               {133, "CategoryList"},
    {134, "CategoryDesc"},       {135, "CategoryLookup"},       {136, "BlockedMessage"},
    {137, "UrlLookupAndLog"},    {138, "UrlLookupCache"},       {139, "UrlLookupAndLogCache"},
    {140, "IpCategoriesList"},   {141, "ExtendedServerStatus"}, {142, "LogUrlWithoutReply"},
    {143, "no request"},         {160, "ProtocolLookup"},       {161, "ProtocolLog"},
    {162, "HttpLookup"},         {163, "HttpLookupAndLog"},     {168, "DynamicLookupAndLog"},
    {169, "DynamicLookup"},      {172, "DynamicLookupV6"},      {173, "DynamicLookupV6Ex"},
    {174, "DynamicLogV6"},       {175, "UrlCatLookupV6"},       {176, "ProtocolLookupV6"},
    {144, "UrlCatLookup"},       {179, "UrlAllCatLookupEx"},    {180, "ReportSandBoxActivity"},
    {181, "DynamicLookupV8"}};

// Types 128 to 143 are computed, the others searched from slot 16 on: 131 gives 3, 144 gives 27.
// Unlisted types give -1, which each caller handles in its own way.
int ListedSlot(int type) {
  if (type >= 128 && type <= 143) return type - 128;
  for (int i = 16; i < KxDALTConnectionStats::kSlots; ++i) {
    if (kSlotNames[i].type == type) return i;
  }
  return -1;
}

// The seconds are subtracted as integers before the conversion, because a float cannot hold
// present-day epoch seconds exactly. From 10 s 900 ms to 12 s 100 ms: 2000 + (100 - 900) = 1200.
// The result is negative when `to` is the earlier stamp.
float Millis(const KxDALTConnectionStats::stamp_t& from, const KxDALTConnectionStats::stamp_t& to) {
  return static_cast<float>(to.time - from.time) * 1000.0f +
         (static_cast<float>(to.millitm) - static_cast<float>(from.millitm));
}

// Averages and the peak of one measure over the samples that `counted`
// selects; an average with no sample keeps its value.
template <class Counted, class Measure>
void Measure2(const KxDALTConnectionStats::constat_t& s, Counted counted, Measure measure, float& average,
              float& peak) {
  // Unlike the average, the peak starts over with each report, so with no sample it reads 0 beside
  // an average kept from an earlier report.
  peak = 0;
  float sum = 0;
  unsigned count = 0;
  for (const auto& t : s.timeinfo) {
    if (!counted(t)) continue;
    const float d = measure(t);
    sum += d;
    ++count;
    if (d > peak) peak = d;
  }
  if (count) average = sum / static_cast<float>(count);
}

// "Wed Jun 30 21:49:08.7 1993" in local time.
std::string TimeText() {
  const std::int64_t micros = kstr::Clock::NowMicros();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  char buffer[32] = {};
  ctime_r(&seconds, buffer);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::ostringstream out;
  // The first 19 characters of ctime_r's text end with the seconds; the year is appended after the
  // milliseconds. These are not padded, so ".7" means 7 ms.
  out << std::string(buffer, 19) << "." << (micros / 1000) % 1000 << " " << (local.tm_year + 1900);
  return out.str();
}

// Formats through snprintf so that the caller's stream keeps its own precision and flags.
void Format(std::ostream& os, const char* label, float value) {
  char number[48];
  std::snprintf(number, sizeof number, "%.2f", static_cast<double>(value));
  os << label << number << "\n";
}
}  // namespace

// Runs the DNS-blocking check every MinTimeBlocked seconds, the first at once.
class KxDALTConnectionStats::LogThread : public KxThread {
 public:
  explicit LogThread(KxDALTConnectionStats& stats) : m_stats(stats) {}
  // Shutdown has to be called here, while m_sleep and m_event still exist and virtual calls still
  // reach this class; in the base destructor both would be too late.
  ~LogThread() override { Shutdown(); }

  void Run() override {
    // Read once per thread, so a changed MinTimeBlocked alters the interval only after the log
    // thread is started anew.
    m_sleep.SetSleepTime(static_cast<long>(KxQRMSvrIniParameters::getMinTimeBlocked()) * 1000);
    while (!m_shutdown) {
      m_stats.log();
      // Leaves without another sleep when Stop was called during the check.
      if (m_shutdown) break;
      m_sleep.Sleep();
    }
    m_event.Post();
  }
  // The flag is set before the sleep is woken, so that Run finds it when it tests the loop
  // condition. The wait for Run's final post is bounded by ThreadTimeout, as a check may still be
  // in progress.
  void Stop() override {
    m_shutdown = true;
    m_sleep.Post();
    m_event.wait(KxQRMSvrIniParameters::getThreadTimeout());
  }

 private:
  KxDALTConnectionStats& m_stats;
  std::atomic<bool> m_shutdown{false};
  KxSleep m_sleep;
  KxEvent m_event;
};

KxDALTConnectionStats& KxDALTConnectionStats::itself() {
  // Connection records may go away on any thread up to the very end, so the
  // object is never destroyed.
  static KxDALTConnectionStats* s_stats = new KxDALTConnectionStats();
  return *s_stats;
}

KxDALTConnectionStats::KxDALTConnectionStats()
    : m_shards(std::make_unique<Shards>()),
      m_stats(std::make_unique<constat_t[]>(kSlots)),
      m_logger("FilteringService.DALT") {
  // The settings are read before the object is made known to the diagnostics, since an inspection
  // may come from another thread once it is registered.
  ReadIni();
  kstr::diag::KxDiagManager::AddInspectable(kDALTConnectionStatsInspectionName, this);
}

KxDALTConnectionStats::~KxDALTConnectionStats() {
  stopLogThread();
  kstr::diag::KxDiagManager::RemoveInspectable(kDALTConnectionStatsInspectionName, this);
}

// The threshold is atomic because finishing requests read it without a lock; the interval is a
// plain int, used by them only under m_sync.
void KxDALTConnectionStats::ReadIni() {
  m_LatencyLogThreshold = KxQRMSvrIniParameters::getDALTLatencyLogThreshold();
  m_LatencyLogInterval = KxQRMSvrIniParameters::getDALTLatencyLogInterval();
}

void KxDALTConnectionStats::registerMe() {
  KxRegistrationFactory::getRegistrationManager(0)->Register("DALT Agent", this);
}

// Does nothing while a log thread is held, so repeated calls leave one thread running.
void KxDALTConnectionStats::startLogThread() {
  std::lock_guard<KxCriticalSection> lock(m_threadLock);
  if (m_logThread) return;
  m_logThread = std::make_unique<LogThread>(*this);
  m_logThread->Start();
}

void KxDALTConnectionStats::stopLogThread() {
  std::unique_ptr<LogThread> thread;
  {
    std::lock_guard<KxCriticalSection> lock(m_threadLock);
    // The thread is taken out under the lock but shut down outside it, so IsLogging and
    // startLogThread need not wait for a check to end. IsLogging therefore already answers false
    // while the old thread is finishing.
    thread.swap(m_logThread);
  }
  if (thread) thread->Shutdown();
}

bool KxDALTConnectionStats::IsLogging() const {
  std::lock_guard<KxCriticalSection> lock(const_cast<KxCriticalSection&>(m_threadLock));
  return m_logThread != nullptr;
}

void KxDALTConnectionStats::registerConnection(KxDALTConnection*) {
  std::lock_guard<KxCriticalSection> lock(m_sync);
  ++m_connectionCount;
  // The peak covers the time since the last log(), which sets it back to the current count.
  if (m_connectionCount > m_connectionCountMax) m_connectionCountMax = m_connectionCount;
}

// Each call must match an earlier registerConnection, as the count is unsigned and not checked
// against zero.
void KxDALTConnectionStats::deregisterConnection(KxDALTConnection*) {
  std::lock_guard<KxCriticalSection> lock(m_sync);
  --m_connectionCount;
}

void KxDALTConnectionStats::registerServer(KxPrintSelf* server) {
  std::lock_guard<KxCriticalSection> lock(m_sync);
  m_servers.push_back(server);
}

// PrintSelf calls the servers with m_sync held, so this waits for a running report, and later
// reports no longer use the pointer.
void KxDALTConnectionStats::deregisterServer(KxPrintSelf* server) {
  std::lock_guard<KxCriticalSection> lock(m_sync);
  std::erase(m_servers, server);
}

int KxDALTConnectionStats::SlotOf(int type) const {
  const int slot = ListedSlot(type);
  if (slot >= 0) return slot;
  // Not on standard output: partners send these types with every request.
  if (type >= 144) DIAG_LOG(m_logger, kstr::diag::LV_DEBUG, "unhandled type " << type);
  // Slot 0 is also that of type 128, so requests of unlisted types are counted under
  // "ServerStatus". Types below 128 get here without a debug line.
  return 0;
}

const char* KxDALTConnectionStats::getRequestDesc(int type) {
  if (type == 0) return "RequestNone";
  const int slot = ListedSlot(type);
  return slot >= 0 ? kSlotNames[slot].name : "no request";
}

KxDALTConnectionStats::ShardCounts& KxDALTConnectionStats::CountsOf(Shard& shard, int slot) {
  std::unique_ptr<ShardCounts>& counts = shard.counts[slot];
  // Made on demand because of the ring's size: a time stamp record takes 128 bytes on a 64-bit
  // platform, so one slot needs about 128 KB, and all 31 slots in all 16 shards would need some 63
  // MB.
  if (!counts) counts = std::make_unique<ShardCounts>();
  return *counts;
}

void KxDALTConnectionStats::recordRequestError(int type) {
  const int slot = SlotOf(type);
  Shard& shard = m_shards->Mine();
  std::lock_guard<KxCriticalSection> lock(shard.lock);
  ++CountsOf(shard, slot).errors;
}

void KxDALTConnectionStats::merge(int type, const timeinfo_t* timeinfo) {
  // Found before the lock is taken, so a debug line for an unlisted type is not written while the
  // shard is locked.
  const int slot = SlotOf(type);
  {
    Shard& shard = m_shards->Mine();
    std::lock_guard<KxCriticalSection> lock(shard.lock);
    ShardCounts& s = CountsOf(shard, slot);
    ++s.total;
    s.timeinfo[s.index] = *timeinfo;
    // The index wraps from 999 to 0 and the oldest entry is overwritten next, while total goes on
    // counting.
    s.index = (s.index + 1) % kRing;
  }
  // Must stay outside the block above: it may take m_sync, which is never taken while a shard's
  // lock is held.
  handleConnectionLatency(type, *timeinfo);
}

void KxDALTConnectionStats::gatherShards() {
  // Each shard's ring is copied out under its own lock alone, then merged
  // with none held: a finishing request waits for one copy at most.
  std::vector<std::vector<timeinfo_t>> rings;  // each oldest first
  std::vector<const timeinfo_t*> merged;
  for (int slot = 0; slot < kSlots; ++slot) {
    constat_t& s = m_stats[slot];
    // Only counts and ring are rebuilt here; averages and load stay from the previous report until
    // updateStats has samples to replace them.
    s.total = 0;
    s.errors = 0;
    rings.clear();
    merged.clear();
    for (unsigned i = 0; i < kShards; ++i) {
      std::lock_guard<KxCriticalSection> lock((*m_shards)[i].lock);
      const ShardCounts* c = (*m_shards)[i].counts[slot].get();
      if (!c) continue;
      s.total += c->total;
      s.errors += c->errors;
      const std::uint32_t kept = std::min<std::uint32_t>(c->total, kRing);
      if (!kept) continue;
      std::vector<timeinfo_t>& ring = rings.emplace_back();
      ring.reserve(kept);
      // Starts at the oldest entry. With 3 requests the index is 3, and (3 + 1000 - 3) % 1000
      // gives 0; after 1200 requests the index is 200, which is also the oldest entry, and the
      // copy wraps round to end at 199. Adding kRing first keeps the unsigned difference from
      // going below zero.
      for (std::uint32_t k = 0; k < kept; ++k) ring.push_back(c->timeinfo[(c->index + kRing - kept + k) % kRing]);
    }
    // The shards' rings merged by stop time, each shard's in its own order
    // (one shard: its ring as written); the last kRing are kept.
    std::vector<std::size_t> next(rings.size(), 0);
    // Each pass takes the earliest stop among the rings' next entries: rings with stops 5, 9 and 7
    // give 5, 7, 9. `first` equal to rings.size() means no candidate yet, and after the scan that
    // all rings are used up.
    for (;;) {
      std::size_t first = rings.size();
      std::int64_t firstStop = 0;
      for (std::size_t r = 0; r < rings.size(); ++r) {
        if (next[r] == rings[r].size()) continue;
        const stamp_t& stop = rings[r][next[r]].stop;
        const std::int64_t ms = stop.time * 1000 + stop.millitm;
        // The strict comparison lets the lower shard go first when stop times are equal.
        if (first == rings.size() || ms < firstStop) {
          first = r;
          firstStop = ms;
        }
      }
      if (first == rings.size()) break;
      // Pointers into the copied rings, valid until rings is cleared for the next slot.
      merged.push_back(&rings[first][next[first]++]);
    }
    // Rings of 1000 and 700 entries merge to 1700, so copying starts at 700 and drops the oldest.
    const std::size_t from = merged.size() > static_cast<std::size_t>(kRing) ? merged.size() - kRing : 0;
    std::uint32_t n = 0;
    for (std::size_t k = from; k < merged.size(); ++k) s.timeinfo[n++] = *merged[k];
    // Clears what an earlier report left behind; a start time of 0 makes updateStats skip the
    // entry.
    for (std::uint32_t k = n; k < static_cast<std::uint32_t>(kRing); ++k) s.timeinfo[k] = timeinfo_t();
    s.index = n % kRing;
  }
}

void KxDALTConnectionStats::handleConnectionLatency(int type, const timeinfo_t& t) {
  const std::int64_t threshold = m_LatencyLogThreshold.load(std::memory_order_relaxed);
  // A negative threshold turns the slow-request line off; 0 makes every request that did not run
  // backwards a candidate.
  if (threshold < 0) return;
  const std::int64_t elapsed = (t.stop.time - t.start.time) * 1000 + (t.stop.millitm - t.start.millitm);
  // Tested before the lock, so requests under the threshold never contend for m_sync.
  if (elapsed < threshold) return;
  std::lock_guard<KxCriticalSection> lock(m_sync);
  const std::int64_t now = kstr::Clock::Time();
  // One limit for all types: after a line at time 100 with an interval of 60, further slow
  // requests are dropped without a trace until 160.
  if (now < m_LatencyLogNextLogTime) return;
  DIAG_LOG(m_logger, kstr::diag::LV_WARN,
           getRequestDesc(type) << " request took " << elapsed << " milliseconds to complete. Request spent "
                                << t.longest_state_time << " milliseconds in state "
                                << (t.longest_state ? t.longest_state : ""));
  m_LatencyLogNextLogTime = now + m_LatencyLogInterval;
}

void KxDALTConnectionStats::updateStats() {
  for (int i = 0; i < kSlots; ++i) {
    constat_t& s = m_stats[i];
    if (s.total == 0) continue;
    s.peak_response = 0;
    s.long_response_pct = 0;
    float sum = 0;
    unsigned count = 0, slow = 0;
    for (const timeinfo_t& t : s.timeinfo) {
      if (t.start.time == 0) continue;
      const float d = Millis(t.start, t.stop);
      ++count;
      sum += d;
      if (d > s.peak_response) s.peak_response = d;
      // A response of exactly 3000 ms is not slow. One slow request among 250 gives 0.4 percent.
      if (d > kSlowResponseMs) ++slow;
    }
    if (count) {
      s.average_response = sum / static_cast<float>(count);
      s.long_response_pct = static_cast<float>(slow) * 100.0f / static_cast<float>(count);
    }
    const std::uint32_t last = s.index == 0 ? kRing - 1 : s.index - 1;
    const std::uint32_t first = (s.index + 1) % kRing;
    const float span = Millis(s.timeinfo[first].start, s.timeinfo[last].start);
    // A span of 100 s gives 999000 / 100000, cut to 9. In a ring with fewer than 999 requests the
    // entry after the index is empty, so the span reaches back to the epoch and the load becomes
    // 0. A span of zero or less keeps the old load and avoids the division.
    if (span > 0) s.load = static_cast<std::uint32_t>(999000.0f / span);
    // Measured from the start of the request, not of the lookup, so work done before the lookup is
    // included.
    Measure2(
        s, [](const timeinfo_t& t) { return t.dns.time != 0; }, [](const timeinfo_t& t) { return Millis(t.start, t.dns); },
        s.average_dns, s.peak_dns);
    Measure2(
        s, [](const timeinfo_t& t) { return t.dns_e_stop.time != 0; },
        [](const timeinfo_t& t) { return Millis(t.dns_e_start, t.dns_e_stop); }, s.average_dns_e, s.peak_dns_e);
    Measure2(
        s, [](const timeinfo_t& t) { return t.category_stop.time != 0; },
        [](const timeinfo_t& t) { return Millis(t.category_start, t.category_stop); }, s.average_categorylookup,
        s.peak_categorylookup);
    // Policy time is whatever follows the category lookup up to the end of the request, hence the
    // same selection as the measure above.
    Measure2(
        s, [](const timeinfo_t& t) { return t.category_stop.time != 0; },
        [](const timeinfo_t& t) { return Millis(t.category_stop, t.stop); }, s.average_policylookup,
        s.peak_policylookup);
  }
}

void KxDALTConnectionStats::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  // Held for the whole report, the servers' own parts included, as m_stats is shared by all
  // reports.
  std::lock_guard<KxCriticalSection> lock(m_sync);
  for (KxPrintSelf* server : m_servers) server->PrintSelf(os, level);
  gatherShards();
  updateStats();
  const std::string dashes(70, '-');
  const int lv = static_cast<int>(level);
  os << dashes << "\r\n"
     << "DALTConnectionStats - PrintSelf - Level: " << lv << "\r\n"
     << "Time: " << TimeText() << "\r\n"
     << dashes << "\r\n"
     << "\r\n"
     << "DALTConnectionStats" << "\r\n"
     << "\r\n"
     << "Messages:\r\n";
  for (int i = 0; i < kSlots; ++i) {
    const constat_t& s = m_stats[i];
    // Goes by merged requests alone: a slot with errors but no finished request is left out.
    if (s.total == 0) continue;
    os << "  " << kSlotNames[i].name << "\n";
    if (lv == 2 || lv == 3) os << "    errors   \t\t = " << s.errors << "\n" << "\r\n";
    if (lv >= 1 && lv <= 3) {
      os << "    total\t\t\t = " << s.total << "\n";
      os << "    load \t\t\t = " << s.load << "\r\n" << "\r\n";
      Format(os, "    average response  = ", s.average_response);
      Format(os, "    average dns  \t = ", s.average_dns);
      Format(os, "    average dns (embedded URLs)  \t = ", s.average_dns_e);
      Format(os, "    average policy lookup = ", s.average_policylookup);
      Format(os, "    average category lookup   = ", s.average_categorylookup);
      Format(os, "    peak response\t = ", s.peak_response);
      Format(os, "    peak dns \t\t = ", s.peak_dns);
      Format(os, "    peak dns (embedded URLs)\t\t = ", s.peak_dns_e);
      Format(os, "    peak policy lookup    = ", s.peak_policylookup);
      Format(os, "    peak category lookup  \t = ", s.peak_categorylookup);
      // The figure is written out here and has to change together with kSlowResponseMs.
      os << "    % responses > " << 3000 << " ms \t= ";
      Format(os, "", s.long_response_pct);
    }
    os << "\r\n";
  }
}

void KxDALTConnectionStats::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::ostringstream text;
  PrintSelf(text, static_cast<PrintSelfLevel>(3));
  inspector.reportMultiLineValue("connectionStats", text.str());
}

void KxDALTConnectionStats::log() {
  std::uint32_t blocked = 0, peak = 0;
  {
    std::lock_guard<KxCriticalSection> lock(m_sync);
    blocked = KxDnsCache::Itself().GetBlockedCount(static_cast<unsigned>(KxQRMSvrIniParameters::getMinTimeBlocked()));
    peak = m_connectionCountMax;
    // Starts a new peak period at the connections still alive, so the next peak cannot fall below
    // them.
    m_connectionCountMax = m_connectionCount;
  }
  const std::uint32_t warningLevel = static_cast<std::uint32_t>(KxQRMSvrIniParameters::getWarningLevelPercent()) * peak / 100;
  const std::uint32_t errorLevel = static_cast<std::uint32_t>(KxQRMSvrIniParameters::getErrorLevelPercent()) * peak / 100;
  // Integer division makes a level 0 for a small peak: 10 percent of 9 connections gives 0. Such a
  // check ends here and leaves the error state as it was.
  if (warningLevel == 0 || errorLevel == 0) return;
  if (blocked < warningLevel) {
    m_lastErrorTime = 0;
    m_error = false;
    return;
  }
  const std::uint32_t now = static_cast<std::uint32_t>(kstr::Clock::Time());
  // The first check at or above the warning level only notes the time; an event needs the state to
  // last.
  if (!m_error) {
    m_lastErrorTime = now;
    m_error = true;
    return;
  }
  // MinTimeBlocked, also passed to GetBlockedCount, is taken off the time to watch: a limit of 300
  // with 60 leaves 240. The limit must be at least MinTimeBlocked, because the subtraction is
  // unsigned.
  const std::uint32_t watchFor = static_cast<std::uint32_t>(KxQRMSvrIniParameters::getErrorStateTimeLimit()) -
                                 static_cast<std::uint32_t>(KxQRMSvrIniParameters::getMinTimeBlocked());
  if (watchFor > now - m_lastErrorTime) return;
  if (static_cast<std::uint32_t>(KxQRMSvrIniParameters::getLogInterval()) > now - m_lastLogTime) return;
  m_lastLogTime = now;
  if (!KxApplication::Exists()) return;
  std::ostringstream text;
  text << blocked << "/" << peak << " blocked";
  // With a peak of 200 and levels of 10 and 25 percent, 20 to 49 blocked lookups give the warning
  // event and 50 or more the error event.
  KxApplication::Itself()->Log(blocked < errorLevel ? kDnsWarningEvent : kDnsErrorEvent, kStatsComponent, __FILE__,
                               __LINE__, -1)
      << text.str() << std::ends;
}

// Picks the slot as SlotOf does but writes no debug line. The shards are locked one after another,
// so with requests running the sum is not that of a single moment.
std::uint32_t KxDALTConnectionStats::GetTotal(int type) {
  const int slot = ListedSlot(type) >= 0 ? ListedSlot(type) : 0;
  std::uint32_t total = 0;
  for (unsigned i = 0; i < kShards; ++i) {
    std::lock_guard<KxCriticalSection> lock((*m_shards)[i].lock);
    if (const ShardCounts* c = (*m_shards)[i].counts[slot].get()) total += c->total;
  }
  return total;
}

std::uint32_t KxDALTConnectionStats::GetErrors(int type) {
  const int slot = ListedSlot(type) >= 0 ? ListedSlot(type) : 0;
  std::uint32_t errors = 0;
  for (unsigned i = 0; i < kShards; ++i) {
    std::lock_guard<KxCriticalSection> lock((*m_shards)[i].lock);
    if (const ShardCounts* c = (*m_shards)[i].counts[slot].get()) errors += c->errors;
  }
  return errors;
}

std::uint32_t KxDALTConnectionStats::GetConnectionCount() {
  std::lock_guard<KxCriticalSection> lock(m_sync);
  return m_connectionCount;
}

std::uint32_t KxDALTConnectionStats::GetPeakConnectionCount() {
  std::lock_guard<KxCriticalSection> lock(m_sync);
  return m_connectionCountMax;
}

void KxDALTConnectionStats::ResetForTest() {
  // Comes first and without m_sync: log() takes that lock, and it uses the error state reset below
  // without one.
  stopLogThread();
  {
    std::lock_guard<KxCriticalSection> lock(m_sync);
    for (unsigned i = 0; i < kShards; ++i) {
      std::lock_guard<KxCriticalSection> shardLock((*m_shards)[i].lock);
      for (auto& counts : (*m_shards)[i].counts) counts.reset();
    }
    m_stats = std::make_unique<constat_t[]>(kSlots);
    // Live records will still deregister, so their count stays and the peak restarts from it.
    m_connectionCountMax = m_connectionCount;
    m_LatencyLogNextLogTime = 0;
    m_error = false;
    m_lastErrorTime = 0;
    m_lastLogTime = 0;
    ReadIni();
  }
  // Not under m_sync: inspection takes the registry's lock, then m_sync.
  kstr::diag::KxDiagManager::AddInspectable(kDALTConnectionStatsInspectionName, this);
}
