#ifndef KXTHREADSTRIPES_H
#define KXTHREADSTRIPES_H

#include <cstddef>

#include "KxThreadStripe.h"

// `N` copies of `T` (default-constructed), each on cache lines of its own,
// for state that every request writes (counters, statistics, reader
// counts): a thread uses the copy of its stripe (KxThreadStripe), so
// threads on different CPUs write no memory another thread writes, and a
// reader goes over all N. Guards nothing: T's members are atomics or carry
// their own lock.
template <class T, unsigned N = 16>
class KxThreadStripes {
 public:
  static constexpr unsigned kCount = N;

  KxThreadStripes() = default;
  KxThreadStripes(const KxThreadStripes&) = delete;
  KxThreadStripes& operator=(const KxThreadStripes&) = delete;

  // The calling thread's copy.
  T& Mine() { return m_copies[KxThreadStripe::Index() % N].value; }
  T& operator[](std::size_t i) { return m_copies[i].value; }
  const T& operator[](std::size_t i) const { return m_copies[i].value; }

  template <class Copy, class Value>
  class Iterator {
   public:
    explicit Iterator(Copy* at) : m_at(at) {}
    Value& operator*() const { return m_at->value; }
    Value* operator->() const { return &m_at->value; }
    Iterator& operator++() {
      ++m_at;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return m_at != other.m_at; }

   private:
    Copy* m_at;
  };

 private:
  struct alignas(64) Copy {
    T value{};
  };

 public:
  Iterator<Copy, T> begin() { return Iterator<Copy, T>(m_copies); }
  Iterator<Copy, T> end() { return Iterator<Copy, T>(m_copies + N); }
  Iterator<const Copy, const T> begin() const { return Iterator<const Copy, const T>(m_copies); }
  Iterator<const Copy, const T> end() const { return Iterator<const Copy, const T>(m_copies + N); }

 private:
  Copy m_copies[N];
};

#endif
