#ifndef KXCONNECTIONPLACE_H
#define KXCONNECTIONPLACE_H

#include <atomic>
#include <utility>

#include "KxPeerConnectionLimit.h"

// One client's place under a server's connection limits: a lease of its
// address's count and one unit of the server's total count, both given
// back by Release or the destructor (whichever comes first). Move-only; the
// counter and the limit must outlive the place. Any thread, one at a time.
class KxConnectionPlace {
 public:
  KxConnectionPlace() = default;
  // `open` (lent) was already counted up for this place.
  KxConnectionPlace(std::atomic<int>* open, KxPeerConnectionLimit::Lease lease)
      : m_open(open), m_lease(std::move(lease)) {}
  KxConnectionPlace(KxConnectionPlace&& other) noexcept
      : m_open(std::exchange(other.m_open, nullptr)), m_lease(std::move(other.m_lease)) {}
  KxConnectionPlace& operator=(KxConnectionPlace&& other) noexcept {
    if (this != &other) {
      Release();
      m_open = std::exchange(other.m_open, nullptr);
      m_lease = std::move(other.m_lease);
    }
    return *this;
  }
  KxConnectionPlace(const KxConnectionPlace&) = delete;
  KxConnectionPlace& operator=(const KxConnectionPlace&) = delete;
  ~KxConnectionPlace() { Release(); }

  void Release() {
    m_lease.Release();
    if (std::atomic<int>* open = std::exchange(m_open, nullptr)) open->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<int>* m_open = nullptr;
  KxPeerConnectionLimit::Lease m_lease;
};

#endif
