#ifndef KSTR_REFCOUNTED_H
#define KSTR_REFCOUNTED_H

#include <atomic>
#include <cstdint>

namespace kstr {

// Count policies for RefCounted.
struct ThreadSafeCount {
  std::atomic<std::uint32_t> m_count{1};
  void Inc() { m_count.fetch_add(1, std::memory_order_relaxed); }
  bool Dec() { return m_count.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  std::uint32_t Get() const { return m_count.load(); }
};
struct Empty {};

// Intrusive reference count. The count starts at 1: the first refcnt_ptr
// adopts a new object without incrementing. The last Release deletes it.
// Base is an interface the object also implements (usually kstr::Empty).
template <class Count = ThreadSafeCount, class Base = Empty>
class RefCounted : public Base {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  void AddRef() const { m_count.Inc(); }
  void Release() const {
    if (m_count.Dec()) delete this;
  }
  std::uint32_t GetRefCount() const { return m_count.Get(); }

 protected:
  virtual ~RefCounted() = default;

 private:
  mutable Count m_count;
};

}  // namespace kstr

#endif
