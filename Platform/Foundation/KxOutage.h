#ifndef KXOUTAGE_H
#define KXOUTAGE_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// An outage of a peer (a broker, a database) as one of its clients sees it:
// when to try it again, and which lines of it the log is to show. A process
// keeps one per peer, and every path that meets the outage tells it through
// that one, so the log's lines do not grow with the callers or the traffic.
//
// - Attempts: after a failed attempt the next is due `firstWait` later,
//   then twice as long after each further one, `mostWait` at most (failures
//   met outside the attempts, Met, leave this pace alone). A success ends
//   the outage, whoever has it; the next failed attempt starts again at
//   `firstWait`.
// - Log: the failure that opens an outage is told (at its usual level,
//   naming the cause), and while the outage lasts one more every `tellEvery`
//   at most; the rest go at debug level. The success that ends a told outage
//   is told too (one "back" line). An outage that opens within `tellEvery`
//   of the last told line is told only once it has lasted until then (an
//   untold end is not told): a peer that fails and answers by turns writes
//   at most one such pair per `tellEvery`. A failure whose `cause` (a short
//   key the caller chooses) not told within `tellEvery` is told at once,
//   while fewer than kCauses causes were told within it: each cause is told
//   once per `tellEvery` at most, and however the texts vary, no more than
//   kCauses lines are written per `tellEvery`.
//
// Times are read through kstr::Clock (tests fix them); a clock set back
// makes an attempt due at once. Thread-safe; Succeeded() without an outage
// costs one atomic load.
class KxOutage {
 public:
  KxOutage(std::chrono::milliseconds firstWait, std::chrono::milliseconds mostWait,
           std::chrono::milliseconds tellEvery);
  KxOutage(const KxOutage&) = delete;
  KxOutage& operator=(const KxOutage&) = delete;

  struct Failure {
    bool tell;                       // log this failure at its level
    bool opens;                      // the first failure of this outage
    std::chrono::milliseconds wait;  // until the next attempt is due
  };
  // A failed attempt.
  Failure Failed(const std::string& cause = std::string());
  // A failure met by a path that makes no attempts of its own (a read or a
  // write through a connection another path keeps): told as a failed
  // attempt is, but the attempts keep their pace; one that opens the outage
  // makes an attempt due at once, and the first failed attempt then waits
  // `firstWait`.
  Failure Met(const std::string& cause = std::string());
  // A successful attempt: true when it ends an outage that was told (write
  // the "back" line).
  bool Succeeded();
  // Whether an attempt may be made now: always outside an outage.
  bool Due() const;
  bool Open() const { return m_open.load(std::memory_order_relaxed); }
  // Back to no outage, nothing told (tests of a process-wide record).
  void Reset();

 private:
  static std::int64_t NowMs();
  // Opens the outage when none is, and says whether to tell this failure.
  // Holds m_mutex.
  bool NoteLocked(std::int64_t now, const std::string& cause, bool& opens);

  const std::chrono::milliseconds m_firstWait, m_mostWait, m_tellEvery;
  std::atomic<bool> m_open{false};
  mutable std::mutex m_mutex;  // guards the rest
  bool m_told = false;         // a line of this outage was written
  bool m_attempted = false;    // an attempt of this outage failed
  std::chrono::milliseconds m_wait{0};
  std::int64_t m_lastFailure = 0;
  std::int64_t m_due = 0;
  std::int64_t m_lastTold;
  // The causes told most recently, and when.
  static constexpr std::size_t kCauses = 3;
  struct ToldCause {
    std::string cause;
    std::int64_t at;
  };
  std::array<ToldCause, kCauses> m_toldCauses;
};

#endif
