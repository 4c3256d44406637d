#ifndef KXSEMWRITELOCK_H
#define KXSEMWRITELOCK_H

// Scoped write lock: WriteLock() on construction, WriteUnlock() on destruction.
template <class M>
class KxSemWriteLock {
 public:
  explicit KxSemWriteLock(M& m) : m_m(m) { m_m.WriteLock(); }
  ~KxSemWriteLock() {
    try {
      m_m.WriteUnlock();
    } catch (...) {
      // Unlocking a lock this guard holds does not fail; never throw here.
    }
  }
  KxSemWriteLock(const KxSemWriteLock&) = delete;
  KxSemWriteLock& operator=(const KxSemWriteLock&) = delete;

 private:
  M& m_m;
};

#endif
