#ifndef KXSNAPSHOT_H
#define KXSNAPSHOT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// An immutable value replaced whole (Publish) and read by many threads that
// neither wait on each other nor write any memory another thread reads.
//
// Each reading thread keeps, in a small cache of its own, a counted
// reference to the value it last read of each snapshot, with the value's
// version. A read loads the snapshot's version (a plain atomic load of a
// line only publishers write) and, when its cache holds that version, uses
// the cached value; only after a Publish does a thread take the lock once to
// copy the new reference. Versions are unique across the process, so a
// snapshot made at the address of a destroyed one never meets its stale
// entries.
//
// Lifetime: a value lives while a Reader, a Copy or some thread's cache
// holds it, so a read that began before a Publish finishes on the value it
// began with. A value replaced stays in the cache of each thread that read
// it until that thread reads the snapshot again, its cache entry is reused,
// or the thread ends; the values of a destroyed snapshot go at the thread's
// next read that misses its cache (after any Publish), or when it ends.
//
// Threading: Publish and Copy may come from any thread at any time (they
// take the snapshot's mutex); a Reader belongs to the thread that made it.
class KxSnapshotBase {
 protected:
  // `value` must not be null.
  explicit KxSnapshotBase(std::shared_ptr<const void> value);
  ~KxSnapshotBase();
  KxSnapshotBase(const KxSnapshotBase&) = delete;
  KxSnapshotBase& operator=(const KxSnapshotBase&) = delete;

  // Returns the previous value.
  std::shared_ptr<const void> PublishValue(std::shared_ptr<const void> value);
  std::shared_ptr<const void> CopyValue() const;

  // The current value, pinned in the thread's cache until Release(slot);
  // when every cache entry is pinned (deep nesting), `fallback` holds it and
  // `slot` is -1.
  const void* Acquire(int& slot, std::shared_ptr<const void>& fallback) const;
  static void Release(int slot);

 private:
  const void* Refresh(int& slot, std::shared_ptr<const void>& fallback) const;

  alignas(64) std::atomic<std::uint64_t> m_version;
  // Expires with the snapshot: tells caches their entry's snapshot is gone.
  std::shared_ptr<const bool> m_alive;
  mutable std::mutex m_mutex;
  std::shared_ptr<const void> m_value;  // guarded by m_mutex
};

template <class T>
class KxSnapshot : private KxSnapshotBase {
 public:
  // `value` must not be null.
  explicit KxSnapshot(std::shared_ptr<const T> value) : KxSnapshotBase(std::move(value)) {}

  // Makes `value` (not null) the one new reads see; returns the previous one.
  std::shared_ptr<const T> Publish(std::shared_ptr<const T> value) {
    return std::static_pointer_cast<const T>(PublishValue(std::move(value)));
  }
  // A counted reference to the current value (takes the mutex): for callers
  // that keep the value, or read it seldom.
  std::shared_ptr<const T> Copy() const { return std::static_pointer_cast<const T>(CopyValue()); }

  // The current value for as long as the Reader lives. Lock-free in the
  // common case (see above). Not to be handed to another thread.
  class Reader {
   public:
    explicit Reader(const KxSnapshot& snapshot)
        : m_value(static_cast<const T*>(snapshot.Acquire(m_slot, m_fallback))) {}
    ~Reader() { Release(m_slot); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    const T& operator*() const { return *m_value; }
    const T* operator->() const { return m_value; }

   private:
    int m_slot = -1;
    std::shared_ptr<const void> m_fallback;
    const T* m_value;
  };
};

#endif
