/*
 * Runs the lookup in the constructor and keeps the resolver's linked list until destruction.
 */
#include "AddrInfoList.h"

#include <stdexcept>

namespace kstr {

AddrInfoList::AddrInfoList(const char* host, const std::string& service, int flags, int family, int socktype,
                           int protocol) {
  addrinfo hints = {};
  hints.ai_flags = flags;
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  const int rc = getaddrinfo(host, service.c_str(), &hints, &m_list);
  // Throwing here skips the destructor; a failed lookup has left no list to free.
  if (rc != 0) throw std::runtime_error(std::string("getaddrinfo: ") + gai_strerror(rc));
}

AddrInfoList::~AddrInfoList() {
  if (m_list) freeaddrinfo(m_list);
}

}  // namespace kstr
