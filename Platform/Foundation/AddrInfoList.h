#ifndef KSTR_ADDRINFOLIST_H
#define KSTR_ADDRINFOLIST_H

#include <netdb.h>

#include <string>

namespace kstr {

// The results of one getaddrinfo call, in the resolver's order; freed with
// the object. A failed lookup raises std::runtime_error with the resolver's
// text.
class AddrInfoList {
 public:
  AddrInfoList(const char* host, const std::string& service, int flags, int family, int socktype, int protocol);
  ~AddrInfoList();
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;

  class const_iterator {
   public:
    explicit const_iterator(const addrinfo* p) : m_p(p) {}
    const addrinfo& operator*() const { return *m_p; }
    const addrinfo* operator->() const { return m_p; }
    const_iterator& operator++() { m_p = m_p->ai_next; return *this; }
    bool operator!=(const const_iterator& o) const { return m_p != o.m_p; }
   private:
    const addrinfo* m_p;
  };
  const_iterator begin() const { return const_iterator(m_list); }
  const_iterator end() const { return const_iterator(nullptr); }

 private:
  addrinfo* m_list = nullptr;
};

}  // namespace kstr

#endif
