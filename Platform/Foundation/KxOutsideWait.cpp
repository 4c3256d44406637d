/*
 * Holds a waiting mode and a pointer to the current request's counts for each thread. A Scope sets
 * both and puts the previous pair back, while Exchange swaps them without restoring. Allowed acts
 * on the mode and Counts on the record, where each Site owns a range of slots handed out from one
 * process-wide counter.
 */
#include "KxOutsideWait.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
thread_local KxOutsideWait::Mode t_mode = KxOutsideWait::Mode::kWait;
thread_local KxOutsideWait::Counted* t_counted = nullptr;
// Constant-initialised: a site made while other statics are set up finds it.
std::atomic<unsigned> g_nextSlot{0};
}  // namespace

KxOutsideWait::Site::Site(unsigned width) : m_width(width) {
  m_first = g_nextSlot.fetch_add(width, std::memory_order_relaxed);
  if (m_first + width > kSlots) {
    std::fprintf(stderr, "KxOutsideWait: more once-per-request counts than %u\n", kSlots);
    std::abort();
  }
}

void KxOutsideWait::Counted::Clear() {
  m_made.fill(0);
  m_seen.fill(0);
}

unsigned KxOutsideWait::Counted::Made(const Site& site, unsigned index) const {
  return index < site.m_width ? m_made[site.m_first + index] : 0u;
}

KxOutsideWait::Scope::Scope(Mode mode, Counted* counted) : m_previous(t_mode), m_previousCounted(t_counted) {
  t_mode = mode;
  t_counted = counted;
  // Only the current run's counts are cleared; those over all runs must stay, since they tell a
  // re-run what to skip.
  if (counted) counted->m_seen.fill(0);  // a run begins
}

KxOutsideWait::Scope::~Scope() {
  t_mode = m_previous;
  t_counted = m_previousCounted;
}

bool KxOutsideWait::Allowed(const char* what) {
  switch (t_mode) {
    case Mode::kWait:
      return true;
    case Mode::kRefuse:
      return false;
    case Mode::kHandOff:
      break;
  }
  throw HandOff{what};
}

KxOutsideWait::Mode KxOutsideWait::Current() { return t_mode; }

bool KxOutsideWait::Counts(const Site& site, unsigned index) {
  Counted* const counted = t_counted;
  if (!counted || index >= site.m_width) return true;
  const unsigned slot = site.m_first + index;
  std::uint16_t& seen = counted->m_seen[slot];
  std::uint16_t& made = counted->m_made[slot];
  if (seen < UINT16_MAX) ++seen;
  // If an earlier run counted twice here, made is 2: this run's first and second calls return
  // false, and the third raises made to 3 and counts.
  if (seen <= made) return false;  // made by an earlier run
  made = seen;
  return true;
}

KxOutsideWait::State KxOutsideWait::Exchange(State state) {
  const State before{t_mode, t_counted};
  t_mode = state.mode;
  t_counted = state.counted;
  return before;
}

KxOutsideWait::State KxOutsideWait::Now() { return State{t_mode, t_counted}; }
