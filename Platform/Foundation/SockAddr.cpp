/*
 * Builds the IPv4 and IPv6 address classes from a generic sockaddr and prints the address without
 * its port. A wrong length or family raises std::bad_cast, and the length is tested first, so a
 * short input is rejected before its family is read.
 */
#include <arpa/inet.h>

#include <cstring>
#include <typeinfo>

#include "SockAddrIn.h"
#include "SockAddrIn6.h"

namespace kstr {

SockAddrIn::SockAddrIn(const sockaddr* address, socklen_t length) : m_addr() {
  if (length != sizeof m_addr || address->sa_family != AF_INET) throw std::bad_cast();
  std::memcpy(&m_addr, address, sizeof m_addr);
}

std::string SockAddrIn::ToString() const {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &m_addr.sin_addr, text, sizeof text);
  return text;
}

SockAddrIn6::SockAddrIn6(const sockaddr* address, socklen_t length) : m_addr() {
  if (length != sizeof m_addr || address->sa_family != AF_INET6) throw std::bad_cast();
  std::memcpy(&m_addr, address, sizeof m_addr);
}

std::string SockAddrIn6::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &m_addr.sin6_addr, text, sizeof text);
  return text;
}

}  // namespace kstr
