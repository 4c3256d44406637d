/*
 * Keeps an on/off switch and a set of disabled rule ids behind a read-write lock, refilled through
 * a process-wide source. Construction does not call the source, so the defaults hold until Refresh
 * or a setter runs.
 */
#include "KxEmbeddedUrlCache.h"

#include <atomic>

namespace {
std::atomic<KxEmbeddedUrlCache::Source> g_embeddedUrlSource{nullptr};
}  // namespace

void KxEmbeddedUrlCache::Refresh() {
  if (Source source = g_embeddedUrlSource.load()) source(*this);
}

void KxEmbeddedUrlCache::SetSource(Source source) { g_embeddedUrlSource = source; }

bool KxEmbeddedUrlCache::IsEnabled() const {
  KxSemReadLock<KxRWMutex> r(m_lock);
  return m_enabled;
}

bool KxEmbeddedUrlCache::IsDisabled(std::uint32_t ruleId) const {
  KxSemReadLock<KxRWMutex> r(m_lock);
  return m_disabled.count(ruleId) != 0;
}

void KxEmbeddedUrlCache::SetEnabled(bool on) {
  KxSemWriteLock<KxRWMutex> w(m_lock);
  m_enabled = on;
}

void KxEmbeddedUrlCache::SetDisabledRules(const std::set<std::uint32_t>& ids) {
  // Copied before locking and swapped in; the old set is freed after the lock is released.
  std::set<std::uint32_t> copy = ids;
  KxSemWriteLock<KxRWMutex> w(m_lock);
  m_disabled.swap(copy);
}
