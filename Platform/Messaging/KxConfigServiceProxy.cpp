/*
 * Keeps one process-wide location string behind a mutex, which setter and getter both take, so a
 * reader sees an old or new location whole.
 */
#include "KxConfigServiceProxy.h"

#include <mutex>

namespace kxconfigserviceproxy {
std::mutex g_mutex;
KxString g_location;
}  // namespace kxconfigserviceproxy

void KxConfigServiceProxy::SetLocation(const KxString& location) {
  std::lock_guard<std::mutex> lock(kxconfigserviceproxy::g_mutex);
  kxconfigserviceproxy::g_location = location;
}

KxString KxConfigServiceProxy::GetLocation() {
  std::lock_guard<std::mutex> lock(kxconfigserviceproxy::g_mutex);
  return kxconfigserviceproxy::g_location;
}
