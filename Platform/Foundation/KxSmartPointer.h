#ifndef KXSMARTPOINTER_H
#define KXSMARTPOINTER_H

#include <atomic>
#include <utility>

// How KxSmartPointer disposes of its object: delete, through the virtual
// destructor of a polymorphic T.
template <class T>
struct DefaultReaper {
  void operator()(T* object) const { delete object; }
};

// Counted shared owner of one object. Copies share the object and its count;
// the last one to go hands the object to R. The count is atomic, so copies
// may be made and dropped on any threads at once; one KxSmartPointer
// *variable* must not be assigned while another thread reads it.
template <class T, class R = DefaultReaper<T>>
class KxSmartPointer {
 public:
  KxSmartPointer() noexcept = default;

  // Takes ownership of `object` (may be null). If the count cannot be
  // allocated the object is reaped and the exception passes on.
  explicit KxSmartPointer(T* object) {
    if (object == nullptr) return;
    try {
      m_block = new Block{object};
    } catch (...) {
      R()(object);
      throw;
    }
  }

  KxSmartPointer(const KxSmartPointer& other) noexcept : m_block(other.m_block) {
    if (m_block) m_block->count.fetch_add(1, std::memory_order_relaxed);
  }
  KxSmartPointer(KxSmartPointer&& other) noexcept : m_block(std::exchange(other.m_block, nullptr)) {}

  // Takes a reference to other's object and releases the old one.
  KxSmartPointer& operator=(KxSmartPointer other) noexcept {
    std::swap(m_block, other.m_block);
    return *this;
  }

  ~KxSmartPointer() { Release(); }

  T* operator->() const noexcept { return Get(); }
  T& operator*() const noexcept { return *Get(); }
  T* Get() const noexcept { return m_block ? m_block->object : nullptr; }

  // No object, or a null one.
  bool IsNull() const noexcept { return m_block == nullptr; }
  explicit operator bool() const noexcept { return m_block != nullptr; }

  // Whether this is the object's only holder. Pairs with the other holders'
  // release, so what they wrote to the object is seen; true stays true only
  // while no copy can be made elsewhere (the caller's own lock).
  bool Unique() const noexcept { return m_block && m_block->count.load(std::memory_order_acquire) == 1; }

  // Holders of the object (0 when null); a snapshot, for tests and diagnostics.
  long UseCount() const noexcept { return m_block ? m_block->count.load(std::memory_order_relaxed) : 0; }

  friend bool operator==(const KxSmartPointer& a, const KxSmartPointer& b) noexcept {
    return a.Get() == b.Get();
  }

 private:
  struct Block {
    T* object;
    std::atomic<long> count{1};
  };

  void Release() noexcept {
    if (m_block && m_block->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      R()(m_block->object);
      delete m_block;
    }
    m_block = nullptr;
  }

  Block* m_block = nullptr;
};

#endif
