#ifndef KXCATENGINEHEALTH_H
#define KXCATENGINEHEALTH_H

#include <atomic>
#include <cstdint>
#include <memory>

// Whether the categorisation engine is asked: the judgement of its
// exchanges, which both engine clients (the waiting one and the event
// loop's) report each exchange to and the agent asks. It writes nothing and
// reads no setting: the agent passes the settings with each call and tells
// the verdicts.
//
// Each question is numbered when it is asked (Asked); its outcome is an
// answer in time (Answered) or a failure (Failed: a network failure, a reply
// not whole in time, a bad reply, a new connection closed without a reply).
// A question asked again on a new connection (the kept one was found closed)
// keeps its number: its outcome is that of the new connection. The engine
// is declared down in two ways:
// - The row: more than `rowLimit` failures in a row in the order the
//   questions were asked. A failure of a question asked before one the
//   engine has answered (a late reply among many lookups at once) does not
//   count, and an answer ends the row only if its question was asked after
//   the row's failures.
// - The share: at least half of the last Window() questions asked up to a
//   failed one (the failed one included) failed, among those whose outcome
//   is known, once at least kMinimumKnown of them are known. Questions still
//   in flight count neither way, nor does an outcome reported once three
//   windows more have been asked (its slot is taken). The window is twice
//   the questions that can be in flight at once: a pause of the engine no
//   longer than one exchange's deadline fails at most those in flight,
//   under half the window unless every question that can be in flight
//   was. A longer one can fail more (each failure frees a connection for a
//   question asked while the engine still pauses), enough for the share to
//   declare it however high `rowLimit` was raised to ride such pauses out.
//   Only questions asked after the last declaration are in the share, so
//   after the retry wait the engine is judged on the questions asked since.
//   Callers ask nothing while Asks says no, and look again once a question
//   has a connection to go on: one asked within the wait would fail into
//   the share that judges the engine after it.
// A declaration holds for the retry wait since the last failure (a failure
// in the row, or the one that declared), whatever exchanges begun before
// the wait had passed report; the first answer to a question asked once it
// has passed ends it.
//
// Threading: every member may be called on any thread at once; none takes a
// lock or allocates. Counts are relaxed atomics: a verdict reached under a
// race may count one question more or less, never a question twice.
class KxCatEngineHealth {
 public:
  // Failures and answers the share needs known before it judges.
  static constexpr std::uint32_t kMinimumKnown = 20;

  // A question asked: when (platform clock, milliseconds) and its number
  // in the order questions were asked (from 1).
  struct Exchange {
    std::int64_t beganMs = 0;
    std::uint64_t number = 0;
  };

  enum class Verdict {
    kNone,      // nothing changed
    kDeclared,  // a failure that declares the engine down now
    kDown,      // a failure past the row or the share while already declared
    kHeld,      // an answer to a question asked within a declaration's wait
    kEnded,     // an answer that ends a declaration
  };

  // `inFlight`: the most questions that can be asked at once (at least 1).
  // `nowMs`: the platform clock now, the last failure's time until one
  // comes.
  KxCatEngineHealth(std::uint32_t inFlight, std::int64_t nowMs);
  ~KxCatEngineHealth();
  KxCatEngineHealth(const KxCatEngineHealth&) = delete;
  KxCatEngineHealth& operator=(const KxCatEngineHealth&) = delete;

  // Numbers a question asked at `nowMs`; report its outcome once, with it.
  Exchange Asked(std::int64_t nowMs);
  // `exchange` was answered in time: kHeld, kEnded or kNone.
  Verdict Answered(const Exchange& exchange, std::int64_t retryWaitMs);
  // `exchange` failed at `nowMs`: kDeclared, kDown or kNone.
  Verdict Failed(const Exchange& exchange, std::int64_t nowMs, std::int32_t rowLimit);

  // Whether a question asked at `nowMs` goes to the engine: not while a
  // declaration's retry wait runs.
  bool Asks(std::int64_t nowMs, std::int64_t retryWaitMs) const;
  // Declared down (the wait may have passed: no answer has ended it yet).
  bool Down() const { return m_down.load(std::memory_order_relaxed); }
  std::int64_t LastFailureMs() const { return m_lastFailure.load(std::memory_order_relaxed); }
  std::int32_t Row() const { return m_row.load(std::memory_order_relaxed); }
  std::uint64_t Questions() const { return m_asked.load(std::memory_order_relaxed); }
  std::uint32_t Window() const { return m_window; }

 private:
  // A slot of the ring: the question's number times 4 plus its outcome.
  enum Outcome : std::uint64_t { kInFlight = 0, kAnswered = 1, kFailed = 2 };
  void Mark(std::uint64_t number, Outcome outcome);
  // Whether the share of failures up to `number` declares the engine down.
  bool ShareFailed(std::uint64_t number) const;

  const std::uint32_t m_window;
  const std::uint64_t m_ringMask;  // ring size - 1: a power of two, at least twice the window
  std::unique_ptr<std::atomic<std::uint64_t>[]> m_ring;
  std::atomic<std::uint64_t> m_asked{0};
  // The first question in the share: the first asked after the last
  // declaration.
  std::atomic<std::uint64_t> m_shareFrom{1};
  // The latest-asked question answered, and the latest-asked failure
  // counted in the row; both move only forward.
  std::atomic<std::uint64_t> m_lastAnswered{0};
  std::atomic<std::uint64_t> m_lastFailedInRow{0};
  std::atomic<std::int32_t> m_row{0};
  std::atomic<bool> m_down{false};
  std::atomic<std::int64_t> m_lastFailure;
};

#endif
