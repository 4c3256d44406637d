#include "KxDALTClientCache.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {
std::atomic<KxDALTClientCache::Source> g_clientSource{nullptr};
}  // namespace

KxDALTClientCache::KxDALTClientCache() { Refresh(); }

void KxDALTClientCache::SetSource(Source source) { g_clientSource = source; }

void KxDALTClientCache::Refresh() {
  if (Source source = g_clientSource.load()) source(*this);
}

bool KxDALTClientCache::Admits(std::uint32_t address) const {
  std::lock_guard<KxCriticalSection> lock(m_lock);
  return m_addresses.empty() || std::find(m_addresses.begin(), m_addresses.end(), address) != m_addresses.end();
}

void KxDALTClientCache::SetAllowedClients(std::vector<std::uint32_t> addresses) {
  std::lock_guard<KxCriticalSection> lock(m_lock);
  m_addresses.swap(addresses);
}

std::vector<std::uint32_t> KxDALTClientCache::GetAllowedClients() const {
  std::lock_guard<KxCriticalSection> lock(m_lock);
  return m_addresses;
}
