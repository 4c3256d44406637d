#ifndef KXSEMREADLOCK_H
#define KXSEMREADLOCK_H

// Scoped read lock: ReadLock() on construction, ReadUnlock() on destruction.
template <class M>
class KxSemReadLock {
 public:
  explicit KxSemReadLock(M& m) : m_m(m) { m_m.ReadLock(); }
  ~KxSemReadLock() {
    try {
      m_m.ReadUnlock();
    } catch (...) {
      // Unlocking a lock this guard holds does not fail; never throw here.
    }
  }
  KxSemReadLock(const KxSemReadLock&) = delete;
  KxSemReadLock& operator=(const KxSemReadLock&) = delete;

 private:
  M& m_m;
};

#endif
