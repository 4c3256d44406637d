/*
 * Passes each search to the one installed finder, with a single mutex guarding both its
 * replacement and its use.
 */
#include "KxBrovleLocator.h"

#include <mutex>

namespace kxbrovlelocator {
std::mutex g_mutex;
KxBrovleLocator::Finder* g_finder = nullptr;
}  // namespace kxbrovlelocator

KxErrorCode KxBrovleLocator::Locate(KxString& location) {
  std::lock_guard<std::mutex> lock(kxbrovlelocator::g_mutex);
  if (kxbrovlelocator::g_finder == nullptr) return ERR_COMMF_SERVER_NOT_LOCATED;
  // Runs under the lock, so once SetFinder returns the previous finder is idle; a finder must not
  // call back into this class.
  return kxbrovlelocator::g_finder->Locate(location);
}

KxBrovleLocator::Finder* KxBrovleLocator::SetFinder(Finder* finder) {
  std::lock_guard<std::mutex> lock(kxbrovlelocator::g_mutex);
  Finder* previous = kxbrovlelocator::g_finder;
  kxbrovlelocator::g_finder = finder;
  return previous;
}
