#ifndef KSTR_OWNING_PTR_H
#define KSTR_OWNING_PTR_H

#include <cstddef>
#include <memory>
#include <vector>

namespace kstr {

// Deleter used by owning_ptr and owning_vector. Specialise it for types that
// must be freed by something other than `delete` (OpenSSL handles, joiners).
template <class T>
struct Delete {
  void operator()(T* p) const { delete p; }
};

// Sole owner of one object. Move-only; the deleter runs when the pointer is
// reset or destroyed.
template <class T, class D = Delete<T>>
using owning_ptr = std::unique_ptr<T, D>;

// A vector of owned pointers: every element is released with D when it is
// erased, replaced or when the vector dies. Not copyable.
template <class T, class D = Delete<T>>
class owning_vector {
 public:
  owning_vector() = default;
  owning_vector(const owning_vector&) = delete;
  owning_vector& operator=(const owning_vector&) = delete;
  ~owning_vector() { clear(); }

  void reserve(std::size_t n) { m_items.reserve(n); }
  // Takes ownership of p, also when growing the vector throws.
  void push_back(T* p) {
    owning_ptr<T, D> guard(p);
    m_items.push_back(p);
    guard.release();
  }
  void clear() {
    D d;
    for (T* p : m_items) {
      if (p) d(p);
    }
    m_items.clear();
  }
  std::size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  T* operator[](std::size_t i) const { return m_items[i]; }
  T* at(std::size_t i) const { return m_items.at(i); }
  typename std::vector<T*>::const_iterator begin() const { return m_items.begin(); }
  typename std::vector<T*>::const_iterator end() const { return m_items.end(); }

 private:
  std::vector<T*> m_items;
};

}  // namespace kstr

#endif
