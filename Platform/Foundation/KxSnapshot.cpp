#include "KxSnapshot.h"

#include <utility>

namespace {

// Versions of every snapshot come from one counter, so a version names one
// value of one snapshot for the life of the process. 0: an empty cache entry.
std::atomic<std::uint64_t> g_versions{0};

std::uint64_t NextVersion() { return g_versions.fetch_add(1, std::memory_order_relaxed) + 1; }

// Enough for the snapshots one request reads, nested or in turn.
constexpr int kCacheEntries = 16;

struct CacheEntry {
  std::uint64_t version = 0;
  const void* owner = nullptr;
  std::weak_ptr<const bool> alive;
  std::shared_ptr<const void> value;
  unsigned pins = 0;
};

struct ThreadCache {
  CacheEntry entries[kCacheEntries];
  int next = 0;  // the entry to reuse next when none is free
};

thread_local ThreadCache t_cache;

}  // namespace

KxSnapshotBase::KxSnapshotBase(std::shared_ptr<const void> value)
    : m_version(NextVersion()), m_alive(std::make_shared<const bool>(true)), m_value(std::move(value)) {}

KxSnapshotBase::~KxSnapshotBase() = default;

std::shared_ptr<const void> KxSnapshotBase::PublishValue(std::shared_ptr<const void> value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_value.swap(value);
  m_version.store(NextVersion(), std::memory_order_release);
  return value;
}

std::shared_ptr<const void> KxSnapshotBase::CopyValue() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_value;
}

const void* KxSnapshotBase::Acquire(int& slot, std::shared_ptr<const void>& fallback) const {
  const std::uint64_t version = m_version.load(std::memory_order_acquire);
  ThreadCache& cache = t_cache;
  for (int i = 0; i < kCacheEntries; ++i) {
    CacheEntry& entry = cache.entries[i];
    if (entry.version == version) {
      ++entry.pins;
      slot = i;
      return entry.value.get();
    }
  }
  return Refresh(slot, fallback);
}

const void* KxSnapshotBase::Refresh(int& slot, std::shared_ptr<const void>& fallback) const {
  ThreadCache& cache = t_cache;
  // Values of destroyed snapshots go first (dropped last, once the cache is
  // in order).
  std::shared_ptr<const void> dropped[kCacheEntries];
  for (int i = 0; i < kCacheEntries; ++i) {
    CacheEntry& entry = cache.entries[i];
    if (entry.version != 0 && entry.pins == 0 && entry.alive.expired()) {
      dropped[i].swap(entry.value);
      entry = CacheEntry();
    }
  }
  // This snapshot's own stale entry first, then an empty one, then the next
  // unpinned one in turn.
  int chosen = -1;
  for (int i = 0; i < kCacheEntries && chosen < 0; ++i) {
    if (cache.entries[i].owner == this && cache.entries[i].pins == 0) chosen = i;
  }
  for (int i = 0; i < kCacheEntries && chosen < 0; ++i) {
    if (cache.entries[i].version == 0) chosen = i;
  }
  for (int n = 0; n < kCacheEntries && chosen < 0; ++n) {
    const int i = (cache.next + n) % kCacheEntries;
    if (cache.entries[i].pins == 0) {
      chosen = i;
      cache.next = (i + 1) % kCacheEntries;
    }
  }
  std::shared_ptr<const void> value;
  std::uint64_t version = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    value = m_value;
    version = m_version.load(std::memory_order_relaxed);
  }
  if (chosen < 0) {
    fallback = std::move(value);
    slot = -1;
    return fallback.get();
  }
  CacheEntry& entry = cache.entries[chosen];
  // The replaced value may be the last reference: drop it outside the lock.
  entry.value.swap(value);
  entry.version = version;
  entry.owner = this;
  entry.alive = m_alive;
  entry.pins = 1;
  slot = chosen;
  return entry.value.get();
}

void KxSnapshotBase::Release(int slot) {
  if (slot >= 0) --t_cache.entries[slot].pins;
}
