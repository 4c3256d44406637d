#ifndef KXTEST_SCOPEDSINGLETON_H
#define KXTEST_SCOPEDSINGLETON_H

namespace kxtest {

// Puts `replacement` (may be null) into T's singleton slot (KX_SINGLETON_SLOT)
// for the life of this object and restores what was there before. Does not
// own either object. Nest them in stack order.
template <class T>
class ScopedSingleton {
 public:
  explicit ScopedSingleton(T* replacement) : m_previous(T::Slot()) { T::Slot() = replacement; }
  ~ScopedSingleton() { T::Slot() = m_previous; }
  ScopedSingleton(const ScopedSingleton&) = delete;
  ScopedSingleton& operator=(const ScopedSingleton&) = delete;

 private:
  T* m_previous;
};

}  // namespace kxtest

#endif
