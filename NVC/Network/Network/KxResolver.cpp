#include "KxResolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "KxAresResolver.h"

namespace {
KxResolver g_system;
std::atomic<KxResolver*> g_current{nullptr};

// The hints of a lookup of `name`.
addrinfo Hints(bool addressText, bool v4Only) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = v4Only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (addressText) hints.ai_flags |= AI_NUMERICHOST;
  return hints;
}

// The system's lookups with a deadline; never destroyed, as lookups may
// still be asked while the process exits.
KxAresResolver& SystemLookups() {
  static KxAresResolver* const resolver = new KxAresResolver();
  return *resolver;
}
}  // namespace

KxResolver& KxResolver::Current() {
  KxResolver* current = g_current.load(std::memory_order_acquire);
  return current ? *current : g_system;
}

KxResolver* KxResolver::Install(KxResolver* resolver) { return g_current.exchange(resolver); }

KxInetAddress KxResolver::Address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(address);
    return KxInetAddress(ntohl(sin->sin_addr.s_addr), 0);
  }
  KxInetAddress out;
  out.m_family = AF_INET6;
  out.m_addr.v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  return out;
}

std::vector<KxInetAddress> KxResolver::Addresses(const addrinfo* list) {
  std::vector<KxInetAddress> found;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) found.push_back(Address(ai->ai_addr));
  return found;
}

std::vector<KxInetAddress> KxResolver::Resolve(const std::string& name, bool v4Only) {
  const addrinfo hints = Hints(IsAddressText(name), v4Only);
  addrinfo* list = nullptr;
  if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
    if (list) freeaddrinfo(list);
    return {};
  }
  std::vector<KxInetAddress> found = Addresses(list);
  freeaddrinfo(list);
  return found;
}

std::vector<KxInetAddress> KxResolver::ResolveWithin(const std::string& name, bool v4Only, int deadlineMs,
                                                     bool& timedOut) {
  timedOut = false;
  if (this != &g_system) return Resolve(name, v4Only);
  return SystemLookups().ResolveWithin(name, v4Only, deadlineMs, timedOut);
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
