#ifndef KSTR_REFCNT_PTR_H
#define KSTR_REFCNT_PTR_H

#include <cstddef>
#include <utility>

namespace kstr {

// Holder of an intrusively counted object (anything with AddRef()/Release()
// const). Construction from a raw pointer adopts it (no increment) unless
// addRef is true; copies add a reference; destruction releases one.
template <class T>
class refcnt_ptr {
 public:
  refcnt_ptr() = default;
  refcnt_ptr(std::nullptr_t) {}
  explicit refcnt_ptr(T* p, bool addRef = false) : m_p(p) {
    if (m_p && addRef) m_p->AddRef();
  }
  refcnt_ptr(const refcnt_ptr& o) : m_p(o.m_p) {
    if (m_p) m_p->AddRef();
  }
  refcnt_ptr(refcnt_ptr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  template <class U>
  refcnt_ptr(const refcnt_ptr<U>& o) : m_p(o.get()) {
    if (m_p) m_p->AddRef();
  }
  ~refcnt_ptr() {
    if (m_p) m_p->Release();
  }
  refcnt_ptr& operator=(refcnt_ptr o) noexcept {
    std::swap(m_p, o.m_p);
    return *this;
  }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  void reset() { refcnt_ptr().swap(*this); }
  void swap(refcnt_ptr& o) noexcept { std::swap(m_p, o.m_p); }
  // Gives up the reference without releasing it.
  T* release() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }

 private:
  T* m_p = nullptr;
};

template <class T, class U>
bool operator==(const refcnt_ptr<T>& a, const refcnt_ptr<U>& b) {
  return a.get() == b.get();
}
template <class T>
bool operator==(const refcnt_ptr<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}

}  // namespace kstr

#endif
