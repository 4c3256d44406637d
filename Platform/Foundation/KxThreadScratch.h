#ifndef KXTHREADSCRATCH_H
#define KXTHREADSCRATCH_H

#include <cstddef>
#include <optional>

#include "KxFiber.h"

// A working object of type T kept per thread (one per Tag) so that its
// storage serves the thread's next use: a request's lists and texts cost no
// allocation once the thread has seen one as large. Code running on a
// KxFiber gets the fiber's own instead (KxFiber::Local): a body that
// suspends while it holds one leaves the thread's to the others, and its
// own stays warm for its next body. A use nested inside another on the same
// thread or fiber gets an object of its own, made and dropped with the
// scratch. The object keeps its last contents: the user clears it.
// Threading: each thread (fiber) has its own object; a scratch is used only
// on the thread (fiber) that made it.
template <class T, class Tag>
class KxThreadScratch {
 public:
  KxThreadScratch() : m_kept(&Mine()) {
    if (m_kept->busy) {
      m_kept = nullptr;
      m_own.emplace();
    } else {
      m_kept->busy = true;
    }
  }
  ~KxThreadScratch() {
    if (m_kept) m_kept->busy = false;
  }
  KxThreadScratch(const KxThreadScratch&) = delete;
  KxThreadScratch& operator=(const KxThreadScratch&) = delete;

  T& Get() { return m_kept ? m_kept->object : *m_own; }

 private:
  struct Kept {
    T object;
    bool busy = false;
  };
  static Kept& Mine() {
    if (KxFiber* fiber = KxFiber::Current()) {
      return *static_cast<Kept*>(fiber->Local(Index(), &Make, &Destroy));
    }
    thread_local Kept kept;
    return kept;
  }
  static std::size_t Index() {
    static const std::size_t index = KxFiber::NewLocalIndex();
    return index;
  }
  static void* Make() { return new Kept(); }
  static void Destroy(void* kept) { delete static_cast<Kept*>(kept); }

  Kept* m_kept;                // null for a nested use
  std::optional<T> m_own;  // only for a nested use: the common one builds no T
};

#endif
