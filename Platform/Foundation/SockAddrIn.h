#ifndef KSTR_SOCKADDRIN_H
#define KSTR_SOCKADDRIN_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace kstr {

// An IPv4 socket address.
class SockAddrIn {
 public:
  static constexpr int Family = AF_INET;
  SockAddrIn() : m_addr() { m_addr.sin_family = AF_INET; }
  // From a resolver result of exactly sizeof(sockaddr_in) bytes.
  SockAddrIn(const sockaddr* address, socklen_t length);
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
  sockaddr* GetMutable() { return reinterpret_cast<sockaddr*>(&m_addr); }
  socklen_t Size() const { return sizeof m_addr; }
  unsigned short GetPort() const { return ntohs(m_addr.sin_port); }
  // "a.b.c.d".
  std::string ToString() const;

 private:
  sockaddr_in m_addr;
};

}  // namespace kstr

#endif
