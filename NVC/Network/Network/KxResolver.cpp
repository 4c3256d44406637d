#include "KxResolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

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

// One asynchronous lookup; the system reads `name` and `hints` until it ends.
struct AsyncLookup {
  std::string name;
  addrinfo hints;
  gaicb request;
  ~AsyncLookup() {
    if (request.ar_result) freeaddrinfo(request.ar_result);
  }
};

// Lookups past their deadline that the system could not cancel: kept until
// the system is done with them, freed by a later lookup.
std::mutex g_abandonedLock;
std::vector<std::unique_ptr<AsyncLookup>> g_abandoned;

void Abandon(std::unique_ptr<AsyncLookup> lookup) {
  std::lock_guard<std::mutex> lock(g_abandonedLock);
  g_abandoned.push_back(std::move(lookup));
}

void ReapAbandoned() {
  std::vector<std::unique_ptr<AsyncLookup>> done;
  {
    std::lock_guard<std::mutex> lock(g_abandonedLock);
    for (size_t i = g_abandoned.size(); i-- > 0;) {
      if (gai_error(&g_abandoned[i]->request) == EAI_INPROGRESS) continue;
      done.push_back(std::move(g_abandoned[i]));
      g_abandoned.erase(g_abandoned.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}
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
  if (name.empty()) return {};
  ReapAbandoned();
  auto lookup = std::make_unique<AsyncLookup>();
  lookup->name = name;
  lookup->hints = Hints(name, v4Only);
  std::memset(&lookup->request, 0, sizeof lookup->request);
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return {};
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  while (gai_error(&lookup->request) == EAI_INPROGRESS) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    gai_suspend(list, 1, &wait);
  }
  if (gai_error(&lookup->request) == EAI_INPROGRESS) {
    timedOut = true;
    if (gai_cancel(&lookup->request) == EAI_NOTCANCELED) Abandon(std::move(lookup));
    return {};
  }
  if (gai_error(&lookup->request) != 0) return {};
  return Addresses(lookup->request.ar_result);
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
