/*
 * Numbers threads from a shared counter; relaxed order is enough for uniqueness.
 */
#include "KxThreadStripe.h"

#include <atomic>

unsigned KxThreadStripe::Index() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}
