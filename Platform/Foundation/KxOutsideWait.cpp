#include "KxOutsideWait.h"

namespace {
thread_local KxOutsideWait::Mode t_mode = KxOutsideWait::Mode::kWait;
thread_local int t_made = 0;
thread_local int t_skip = 0;
}  // namespace

KxOutsideWait::Scope::Scope(Mode mode, int skipCounts)
    : m_previous(t_mode), m_previousMade(t_made), m_previousSkip(t_skip) {
  t_mode = mode;
  t_made = 0;
  t_skip = skipCounts;
}

KxOutsideWait::Scope::~Scope() {
  t_mode = m_previous;
  t_made = m_previousMade;
  t_skip = m_previousSkip;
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

bool KxOutsideWait::Counts() {
  if (t_skip > 0) {
    --t_skip;
    return false;
  }
  ++t_made;
  return true;
}

int KxOutsideWait::CountsMade() { return t_made; }

KxOutsideWait::State KxOutsideWait::Exchange(State state) {
  const State before{t_mode, t_made, t_skip};
  t_mode = state.mode;
  t_made = state.made;
  t_skip = state.skip;
  return before;
}

KxOutsideWait::State KxOutsideWait::Now() { return State{t_mode, t_made, t_skip}; }
