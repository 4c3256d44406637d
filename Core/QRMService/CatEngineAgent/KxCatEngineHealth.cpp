#include "KxCatEngineHealth.h"

#include <algorithm>

namespace {

// Moves `mark` forward to `value`; a later value already there stays.
void MoveForward(std::atomic<std::uint64_t>& mark, std::uint64_t value) {
  std::uint64_t seen = mark.load(std::memory_order_relaxed);
  while (value > seen && !mark.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

std::uint32_t WindowFor(std::uint32_t inFlight) {
  return std::max<std::uint32_t>(KxCatEngineHealth::kMinimumKnown, 2 * std::max<std::uint32_t>(1, inFlight));
}

// A ring that keeps a window's outcomes while as many questions again, and
// twice that, are asked before a failure of its last one is reported.
std::uint64_t RingSize(std::uint32_t window) {
  std::uint64_t size = 1;
  while (size < std::uint64_t{4} * window) size <<= 1;
  return size;
}

}  // namespace

KxCatEngineHealth::KxCatEngineHealth(std::uint32_t inFlight, std::int64_t nowMs)
    : m_window(WindowFor(inFlight)),
      m_ringMask(RingSize(m_window) - 1),
      m_ring(new std::atomic<std::uint64_t>[m_ringMask + 1]),
      m_lastFailure(nowMs) {
  // Number 0 is never asked: an empty slot holds no question.
  for (std::uint64_t i = 0; i <= m_ringMask; ++i) m_ring[i].store(0, std::memory_order_relaxed);
}

KxCatEngineHealth::~KxCatEngineHealth() = default;

KxCatEngineHealth::Exchange KxCatEngineHealth::Asked(std::int64_t nowMs) {
  Exchange exchange;
  exchange.number = m_asked.fetch_add(1, std::memory_order_relaxed) + 1;
  exchange.beganMs = nowMs;
  m_ring[exchange.number & m_ringMask].store(exchange.number << 2 | kInFlight, std::memory_order_relaxed);
  return exchange;
}

void KxCatEngineHealth::Mark(std::uint64_t number, Outcome outcome) {
  // A slot a later question took keeps that one: this outcome is out of the
  // window.
  std::uint64_t inFlight = number << 2 | kInFlight;
  m_ring[number & m_ringMask].compare_exchange_strong(inFlight, number << 2 | outcome, std::memory_order_relaxed);
}

KxCatEngineHealth::Verdict KxCatEngineHealth::Answered(const Exchange& exchange, std::int64_t retryWaitMs) {
  // Exchanges end out of order: the mark moves only forward.
  MoveForward(m_lastAnswered, exchange.number);
  Mark(exchange.number, kAnswered);
  // A declaration holds its retry wait: an exchange begun before the wait
  // since the last failure had passed (one under way when the engine was
  // declared down) says nothing of the engine now.
  if (!m_down.load(std::memory_order_relaxed)) {
    // An answer to a question asked before the row's failures does not
    // break the row.
    if (m_row.load(std::memory_order_relaxed) != 0 &&
        exchange.number > m_lastFailedInRow.load(std::memory_order_relaxed)) {
      m_row.store(0, std::memory_order_relaxed);
    }
    return Verdict::kNone;
  }
  if (exchange.beganMs - m_lastFailure.load(std::memory_order_relaxed) < retryWaitMs) return Verdict::kHeld;
  const bool ended = m_down.exchange(false, std::memory_order_relaxed);
  if (exchange.number > m_lastFailedInRow.load(std::memory_order_relaxed)) m_row.store(0, std::memory_order_relaxed);
  return ended ? Verdict::kEnded : Verdict::kNone;
}

KxCatEngineHealth::Verdict KxCatEngineHealth::Failed(const Exchange& exchange, std::int64_t nowMs,
                                                     std::int32_t rowLimit) {
  // The engine has answered a question asked after this one: it answers,
  // this reply alone was lost or late.
  const bool inRow = exchange.number > m_lastAnswered.load(std::memory_order_relaxed);
  std::int32_t row = 0;
  if (inRow) {
    m_lastFailure.store(nowMs, std::memory_order_relaxed);
    MoveForward(m_lastFailedInRow, exchange.number);
    row = m_row.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  Mark(exchange.number, kFailed);
  bool down = row > rowLimit;
  if (!down && ShareFailed(exchange.number)) {
    m_lastFailure.store(nowMs, std::memory_order_relaxed);
    down = true;
  }
  if (!down) return Verdict::kNone;
  if (m_down.exchange(true, std::memory_order_relaxed)) return Verdict::kDown;
  // The share starts again with the questions asked from now on: after the
  // retry wait, the engine is judged on those alone.
  MoveForward(m_shareFrom, m_asked.load(std::memory_order_relaxed) + 1);
  return Verdict::kDeclared;
}

bool KxCatEngineHealth::ShareFailed(std::uint64_t number) const {
  const std::uint64_t from = m_shareFrom.load(std::memory_order_relaxed);
  const std::uint64_t first = std::max(from, number >= m_window ? number - m_window + 1 : std::uint64_t{1});
  if (number < first || number - first + 1 < kMinimumKnown) return false;
  std::uint32_t failed = 0, answered = 0;
  for (std::uint64_t n = first; n <= number; ++n) {
    const std::uint64_t slot = m_ring[n & m_ringMask].load(std::memory_order_relaxed);
    if (slot >> 2 != n) continue;  // taken by a later question
    const std::uint64_t outcome = slot & 3;
    failed += outcome == kFailed ? 1 : 0;
    answered += outcome == kAnswered ? 1 : 0;
  }
  return failed + answered >= kMinimumKnown && failed >= answered;
}

bool KxCatEngineHealth::Asks(std::int64_t nowMs, std::int64_t retryWaitMs) const {
  if (!m_down.load(std::memory_order_relaxed)) return true;
  return nowMs - m_lastFailure.load(std::memory_order_relaxed) >= retryWaitMs;
}
