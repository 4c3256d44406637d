/*
 * Keeps one limit per thread: a constructor replaces it only with an earlier end, and the
 * destructor puts back what it found, so they must nest.
 */
#include "CallDeadline.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {
namespace {

thread_local std::optional<CallDeadline::Limit> t_limit;

}  // namespace

CallDeadline::CallDeadline(std::chrono::milliseconds bound) : m_outer(t_limit) {
  const Limit mine{Clock::now() + bound, bound};
  if (!t_limit || mine.end < t_limit->end) t_limit = mine;
}

CallDeadline::~CallDeadline() { t_limit = m_outer; }

std::optional<CallDeadline::Limit> CallDeadline::Current() { return t_limit; }

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
