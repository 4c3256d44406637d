#include "KxOutsideWait.h"

namespace {
thread_local KxOutsideWait::Mode t_mode = KxOutsideWait::Mode::kWait;
}  // namespace

KxOutsideWait::Scope::Scope(Mode mode) : m_previous(t_mode) { t_mode = mode; }

KxOutsideWait::Scope::~Scope() { t_mode = m_previous; }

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
