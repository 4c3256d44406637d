#ifndef KSTR_SOCKADDRIN6_H
#define KSTR_SOCKADDRIN6_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace kstr {

// An IPv6 socket address.
class SockAddrIn6 {
 public:
  static constexpr int Family = AF_INET6;
  SockAddrIn6() : m_addr() { m_addr.sin6_family = AF_INET6; }
  // From a resolver result of exactly sizeof(sockaddr_in6) bytes.
  SockAddrIn6(const sockaddr* address, socklen_t length);
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
  sockaddr* GetMutable() { return reinterpret_cast<sockaddr*>(&m_addr); }
  socklen_t Size() const { return sizeof m_addr; }
  unsigned short GetPort() const { return ntohs(m_addr.sin6_port); }
  // The usual text form, "::" for the wildcard.
  std::string ToString() const;

 private:
  sockaddr_in6 m_addr;
};

}  // namespace kstr

#endif
