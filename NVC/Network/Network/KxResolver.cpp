#include "KxResolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {
KxResolver g_system;
std::atomic<KxResolver*> g_current{nullptr};

// The hints of a lookup of `name`.
addrinfo Hints(const std::string& name, bool v4Only) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = v4Only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A text with ':' or brackets can only be an address literal; don't send it
  // to DNS as a name.
  if (name.find_first_of(":[]") != std::string::npos) hints.ai_flags |= AI_NUMERICHOST;
  return hints;
}

// A lookup running on a helper thread; shared with the caller, who may stop
// waiting for it.
struct HelperLookup {
  std::mutex lock;
  std::condition_variable done;
  bool answered = false;
  std::vector<KxInetAddress> found;
};
}  // namespace

KxResolver& KxResolver::Current() {
  KxResolver* current = g_current.load(std::memory_order_acquire);
  return current ? *current : g_system;
}

KxResolver* KxResolver::Install(KxResolver* resolver) { return g_current.exchange(resolver); }

std::vector<KxInetAddress> KxResolver::Addresses(const addrinfo* list) {
  std::vector<KxInetAddress> found;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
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
  return found;
}

std::vector<KxInetAddress> KxResolver::Resolve(const std::string& name, bool v4Only) {
  const addrinfo hints = Hints(name, v4Only);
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
  // The system's lookup cannot be interrupted: it runs on a helper thread,
  // which finishes on its own when the caller stops waiting.
  auto lookup = std::make_shared<HelperLookup>();
  try {
    std::thread([lookup, name, v4Only] {
      std::vector<KxInetAddress> found = g_system.Resolve(name, v4Only);
      std::lock_guard<std::mutex> guard(lookup->lock);
      lookup->found = std::move(found);
      lookup->answered = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return Resolve(name, v4Only);  // no thread to spare: wait as before
  }
  std::unique_lock<std::mutex> guard(lookup->lock);
  if (!lookup->done.wait_for(guard, std::chrono::milliseconds(deadlineMs), [&] { return lookup->answered; })) {
    timedOut = true;
    return {};
  }
  return std::move(lookup->found);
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
