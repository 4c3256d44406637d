#include "KxResolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

namespace {
KxResolver g_system;
std::atomic<KxResolver*> g_current{nullptr};
}  // namespace

KxResolver& KxResolver::Current() {
  KxResolver* current = g_current.load(std::memory_order_acquire);
  return current ? *current : g_system;
}

KxResolver* KxResolver::Install(KxResolver* resolver) { return g_current.exchange(resolver); }

std::vector<KxInetAddress> KxResolver::Resolve(const std::string& name, bool v4Only) {
  std::vector<KxInetAddress> found;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = v4Only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A text with ':' or brackets can only be an address literal; don't send it
  // to DNS as a name.
  if (name.find_first_of(":[]") != std::string::npos) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
    if (list) freeaddrinfo(list);
    return found;
  }
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    KxInetAddress out;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out = KxInetAddress(ntohl(sin->sin_addr.s_addr), 0);
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      out.m_family = AF_INET6;
      out.m_addr.v6 = sin6->sin6_addr;
    }
    found.push_back(out);
  }
  freeaddrinfo(list);
  return found;
}

bool KxResolver::ReverseResolve(const KxInetAddress& addr, std::string& name, std::string& error) {
  sockaddr_storage ss;
  std::memset(&ss, 0, sizeof ss);
  socklen_t len;
  if (addr.IsV4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr = addr.m_addr.v4;
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = addr.m_addr.v6;
    len = sizeof(sockaddr_in6);
  }
  char host[1025];
  const int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) {
    error = gai_strerror(rc);
    return false;
  }
  name = host;
  return true;
}
