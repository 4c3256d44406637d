/*
 * Wipes memory, then reports the range to the observer held in one process-wide atomic pointer. A
 * null address or zero length returns before both steps, so the observer isn't called.
 */
#include "SecureEraseMemory.h"

#include <atomic>
#include <string.h>

namespace kstr {

namespace {
std::atomic<test::EraseObserver> g_observer{nullptr};
}

void SecureEraseMemory(void* address, std::size_t length) {
  if (address == nullptr || length == 0) return;
  explicit_bzero(address, length);
  if (const test::EraseObserver observer = g_observer.load(std::memory_order_acquire)) {
    observer(address, length);
  }
}

test::EraseObserver test::SetSecureEraseObserver(EraseObserver observer) {
  return g_observer.exchange(observer, std::memory_order_acq_rel);
}

}  // namespace kstr
