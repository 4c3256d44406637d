#ifndef KXTHREADSCRATCH_H
#define KXTHREADSCRATCH_H

#include <optional>

// A working object of type T kept per thread (one per Tag) so that its
// storage serves the thread's next use: a request's lists and texts cost no
// allocation once the thread has seen one as large. A use nested inside
// another on the same thread gets an object of its own, made and dropped
// with the scratch. The object keeps its last contents: the user clears it.
// Threading: each thread has its own object; a scratch is used only on the
// thread that made it.
template <class T, class Tag>
class KxThreadScratch {
 public:
  KxThreadScratch() : m_kept(!Busy()) {
    if (m_kept) {
      Busy() = true;
    } else {
      m_own.emplace();
    }
  }
  ~KxThreadScratch() {
    if (m_kept) Busy() = false;
  }
  KxThreadScratch(const KxThreadScratch&) = delete;
  KxThreadScratch& operator=(const KxThreadScratch&) = delete;

  T& Get() { return m_kept ? Kept() : *m_own; }

 private:
  static bool& Busy() {
    thread_local bool busy = false;
    return busy;
  }
  static T& Kept() {
    thread_local T kept;
    return kept;
  }

  const bool m_kept;
  std::optional<T> m_own;  // only for a nested use: the common one builds no T
};

#endif
