#ifndef KXDALTCONNECTIONSTATS_H
#define KXDALTCONNECTIONSTATS_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "KxCriticalSection.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"
#include "KxThreadStripes.h"

class KxDALTConnection;

// The integration protocol's process-wide statistics: live connection
// records and their peak, per group of request types the requests, errors
// and time stamps of the last 1000 requests, a rate-limited line for slow
// requests, and a log thread that watches how many lookups are stuck in DNS.
//
// Threads: every request thread records into a shard of its own (threads
// are spread over kShards shards, each with its own lock), so requests on
// different CPUs write no memory another request writes; a shard's lock is
// taken by its own threads and by reports. Reports and the test getters
// sum the shards' counts and, per type, take the last kRing requests of all
// shards by their stop time; with one thread recording, that is exactly the
// ring it wrote. m_sync guards the connection counts, the servers, the
// report state (m_stats) and the slow-request line's rate limit; it is
// taken before a shard's lock, never while a shard's lock is held.
// The DNS-blocking state belongs to whichever thread runs log() (the log
// thread, or a test with the thread stopped). The object lives to the end
// of the process.
class KxDALTConnectionStats : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  // A time stamp: seconds since the epoch and milliseconds; seconds 0 means
  // "not recorded".
  struct stamp_t {
    std::int64_t time = 0;
    unsigned short millitm = 0;
  };
  // Time stamps of one request (see KxDALTConnection).
  struct timeinfo_t {
    stamp_t start;
    stamp_t dns;
    stamp_t dns_e_start;
    stamp_t dns_e_stop;
    stamp_t category_start;
    stamp_t category_stop;
    stamp_t stop;
    const char* longest_state = nullptr;  // a static text; null for none
    std::int64_t longest_state_time = 0;
  };
  static constexpr int kSlots = 31;
  static constexpr int kRing = 1000;
  static constexpr unsigned kShards = 16;
  // One group of request types; the derived values are filled by reports.
  struct constat_t {
    std::uint32_t total = 0;
    std::uint32_t errors = 0;
    std::uint32_t load = 0;
    float average_response = 0;
    float average_dns = 0;
    float average_dns_e = 0;
    float average_policylookup = 0;
    float average_categorylookup = 0;
    float peak_response = 0;
    float peak_dns = 0;
    float peak_dns_e = 0;
    float peak_policylookup = 0;
    float peak_categorylookup = 0;
    float long_response_pct = 0;
    std::uint32_t index = 0;
    timeinfo_t timeinfo[kRing];
  };

  static KxDALTConnectionStats& itself();
  ~KxDALTConnectionStats() override;
  KxDALTConnectionStats(const KxDALTConnectionStats&) = delete;
  KxDALTConnectionStats& operator=(const KxDALTConnectionStats&) = delete;

  // Registers for diagnostics under "DALT Agent".
  void registerMe();
  // Starts the DNS-blocking watch (a new thread each time); stopLogThread
  // wakes it, waits up to ThreadTimeout for it to end and joins it.
  void startLogThread();
  void stopLogThread();
  bool IsLogging() const;

  void registerConnection(KxDALTConnection* connection);
  void deregisterConnection(KxDALTConnection* connection);
  // Servers whose reports lead PrintSelf; not owned. A server deregisters
  // before it goes away.
  void registerServer(KxPrintSelf* server);
  void deregisterServer(KxPrintSelf* server);

  void recordRequestError(int type);
  // Stores a finished request's time stamps under its type.
  void merge(int type, const timeinfo_t* timeinfo);
  // The report name of a request type.
  static const char* getRequestDesc(int type);

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  // PrintSelf at level 3 under "connectionStats".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // One DNS-blocking check (the log thread runs it every MinTimeBlocked s).
  void log();

  // Tests: the requests and errors counted for a type's slot; the live and
  // peak connection counts.
  std::uint32_t GetTotal(int type);
  std::uint32_t GetErrors(int type);
  std::uint32_t GetConnectionCount();
  std::uint32_t GetPeakConnectionCount();
  // Tests: stops the log thread and goes back to the state after
  // construction (live connections stay counted), ini values read again and
  // the inspection name registered again.
  void ResetForTest();

 private:
  class LogThread;

  // One type's requests as one shard recorded them.
  struct ShardCounts {
    std::uint32_t total = 0;
    std::uint32_t errors = 0;
    std::uint32_t index = 0;  // next ring position
    timeinfo_t timeinfo[kRing];
  };
  // A shard: its types' counts, made at their first request.
  struct Shard {
    KxCriticalSection lock;
    std::unique_ptr<ShardCounts> counts[kSlots];  // guarded by lock
  };

  KxDALTConnectionStats();
  // The slot of a type; a type of 144 or above without its own slot (164 to
  // 166 among them, answered all the same) writes the debug line
  // "unhandled type <n>" and uses slot 0.
  int SlotOf(int type) const;
  // The counts of `slot` in `shard`, made when missing; shard.lock held.
  static ShardCounts& CountsOf(Shard& shard, int slot);
  void ReadIni();
  // Fills m_stats' counts and rings from the shards (one shard's lock at a
  // time, for its copy); m_sync held.
  void gatherShards();
  void updateStats();
  void handleConnectionLatency(int type, const timeinfo_t& timeinfo);

  typedef KxThreadStripes<Shard, kShards> Shards;
  const std::unique_ptr<Shards> m_shards;
  std::unique_ptr<constat_t[]> m_stats;  // report state, guarded by m_sync
  KxCriticalSection m_sync;
  std::unique_ptr<LogThread> m_logThread;  // guarded by m_threadLock
  KxCriticalSection m_threadLock;
  std::uint32_t m_connectionCount = 0;
  std::uint32_t m_connectionCountMax = 0;
  std::atomic<std::int64_t> m_LatencyLogThreshold{3000};
  int m_LatencyLogInterval = 60;
  std::int64_t m_LatencyLogNextLogTime = 0;
  std::vector<KxPrintSelf*> m_servers;
  kstr::diag::KxLogger m_logger;
  // DNS-blocking watch.
  bool m_error = false;
  std::uint32_t m_lastErrorTime = 0;
  std::uint32_t m_lastLogTime = 0;
};

#endif
