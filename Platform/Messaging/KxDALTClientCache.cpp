/*
 * Holds a list of client addresses as a replaceable snapshot and fills it through a process-wide
 * source function. Construction publishes an empty list first, so a cache with no source installed
 * admits every address. SetSource only stores the pointer; existing caches pick it up at their
 * next Refresh.
 */
#include "KxDALTClientCache.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace {
std::atomic<KxDALTClientCache::Source> g_clientSource{nullptr};
}  // namespace

KxDALTClientCache::KxDALTClientCache() : m_addresses(std::make_shared<const std::vector<std::uint32_t>>()) {
  Refresh();
}

void KxDALTClientCache::SetSource(Source source) { g_clientSource = source; }

void KxDALTClientCache::Refresh() {
  if (Source source = g_clientSource.load()) source(*this);
}

bool KxDALTClientCache::Admits(std::uint32_t address) const {
  const KxSnapshot<std::vector<std::uint32_t>>::Reader addresses(m_addresses);
  return addresses->empty() || std::find(addresses->begin(), addresses->end(), address) != addresses->end();
}

void KxDALTClientCache::SetAllowedClients(std::vector<std::uint32_t> addresses) {
  m_addresses.Publish(std::make_shared<const std::vector<std::uint32_t>>(std::move(addresses)));
}

std::vector<std::uint32_t> KxDALTClientCache::GetAllowedClients() const { return *m_addresses.Copy(); }
