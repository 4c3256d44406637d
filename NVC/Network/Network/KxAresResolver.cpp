/*
 * Turns blocking lookups into asynchronous c-ares queries served by one thread. A caller queues a
 * Lookup under m_lock, wakes the thread through the eventfd and sleeps on the Lookup's own
 * condition variable. Run passes queued lookups to the channel, polls the sockets that SocketState
 * has recorded and lets c-ares process what is ready; Answered then stores the result and wakes
 * the caller. The channel and m_sockets have no lock: only the thread uses them between its start
 * and its join, and the constructor and destructor outside that span.
 */
#include "KxAresResolver.h"

#include <ares.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <system_error>

#include "KxNetworkException.h"

// One lookup: filled by the thread, read by the caller, both under m_lock.
struct KxAresResolver::Lookup {
  std::string name;
  bool v4Only = false;
  // Lets the static callback Answered reach the m_lock that guards this result.
  KxAresResolver* owner = nullptr;
  std::condition_variable done;
  bool finished = false;
  bool cancelled = false;  // the resolver went first
  std::vector<KxInetAddress> found;
};

namespace {

void InitAresOnce() {
  // A function-local static is initialised once even when resolvers are built concurrently; a
  // failure is remembered and thrown for each later one.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) throw KxNetworkException(std::string("c-ares: ") + ares_strerror(status), 0);
}

}  // namespace

KxAresResolver::KxAresResolver(const std::string& servers) {
  InitAresOnce();
  ares_options options{};
  options.sock_state_cb = &KxAresResolver::SocketState;
  options.sock_state_cb_data = this;
  ares_channel channel = nullptr;
  int status = ares_init_options(&channel, &options, ARES_OPT_SOCK_STATE_CB);
  if (status != ARES_SUCCESS) throw KxNetworkException(std::string("DNS resolver: ") + ares_strerror(status), 0);
  if (!servers.empty()) status = ares_set_servers_ports_csv(channel, servers.c_str());
  if (status != ARES_SUCCESS) {
    ares_destroy(channel);
    throw KxNetworkException("DNS resolver: name servers \"" + servers + "\": " + ares_strerror(status), 0);
  }
  m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wakeFd < 0) {
    const int err = errno;
    ares_destroy(channel);
    throw KxNetworkException("DNS resolver: no eventfd", err);
  }
  // Set before the thread starts, because Run reads it without a lock.
  m_channel = channel;
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    ares_destroy(channel);
    ::close(m_wakeFd);
    throw KxNetworkException(std::string("DNS resolver: no thread: ") + e.what(), e.code().value());
  }
}

KxAresResolver::~KxAresResolver() {
  std::vector<std::shared_ptr<Lookup>> unstarted;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = true;
    // These never reached c-ares, so no callback would finish them.
    unstarted.swap(m_submitted);
    for (auto& lookup : unstarted) {
      lookup->cancelled = lookup->finished = true;
      lookup->done.notify_all();
    }
  }
  Wake();
  m_thread.join();
  // Ends the lookups in flight: each is answered ARES_EDESTRUCTION.
  ares_destroy(static_cast<ares_channel>(m_channel));
  // Taken only after ares_destroy, whose callbacks lock m_lock on this same thread. The wait lets
  // callers leave before the eventfd closes, as one may still be inside Wake.
  std::unique_lock<std::mutex> guard(m_lock);
  m_left.wait(guard, [this] { return m_callers == 0; });
  guard.unlock();
  ::close(m_wakeFd);
}

std::vector<KxInetAddress> KxAresResolver::Resolve(const std::string& name, bool v4Only) {
  bool timedOut = false;
  return ResolveWithin(name, v4Only, 0, timedOut);
}

std::vector<KxInetAddress> KxAresResolver::ResolveWithin(const std::string& name, bool v4Only, int deadlineMs,
                                                         bool& timedOut) {
  timedOut = false;
  if (name.empty()) return {};
  // Shared, because a caller that times out leaves while the thread still needs the Lookup.
  auto lookup = std::make_shared<Lookup>();
  lookup->name = name;
  lookup->v4Only = v4Only;
  lookup->owner = this;
  std::unique_lock<std::mutex> guard(m_lock);
  if (m_stopping) {
    timedOut = true;
    return {};
  }
  ++m_callers;
  struct Leave {
    KxAresResolver& self;
    ~Leave() {
      if (--self.m_callers == 0 && self.m_stopping) self.m_left.notify_all();
    }
  } leave{*this};  // under m_lock: `guard` is destroyed after it
  m_submitted.push_back(lookup);
  guard.unlock();
  Wake();
  guard.lock();
  const auto finished = [&] { return lookup->finished; };
  if (deadlineMs > 0) {
    if (!lookup->done.wait_for(guard, std::chrono::milliseconds(deadlineMs), finished)) {
      timedOut = true;
      return {};
    }
  } else {
    lookup->done.wait(guard, finished);
  }
  timedOut = lookup->cancelled;
  return std::move(lookup->found);
}

void KxAresResolver::Wake() {
  const std::uint64_t one = 1;
  // Full only after 2^64 - 2 wakes unread: the thread reads them all.
  [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void KxAresResolver::StartSubmitted() {
  std::vector<std::shared_ptr<Lookup>> submitted;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Swapped out so that m_lock is free during ares_getaddrinfo, which may call Answered before
    // it returns.
    submitted.swap(m_submitted);
  }
  for (std::shared_ptr<Lookup>& lookup : submitted) {
    ares_addrinfo_hints hints{};
    hints.ai_family = lookup->v4Only ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (IsAddressText(lookup->name)) hints.ai_flags |= ARES_AI_NUMERICHOST;
    // The channel holds a reference until it answers (at the latest when it
    // is destroyed).
    auto* held = new std::shared_ptr<Lookup>(std::move(lookup));
    // `held` must not be touched after this call, since Answered deletes it.
    ares_getaddrinfo(static_cast<ares_channel>(m_channel), (*held)->name.c_str(), nullptr, &hints,
                     &KxAresResolver::Answered, held);
  }
}

void KxAresResolver::Answered(void* arg, int status, int, ares_addrinfo* result) {
  // Declared before the lock guard, so the Lookup outlives it; after a caller's time-out this may
  // be the last reference.
  std::unique_ptr<std::shared_ptr<Lookup>> held(static_cast<std::shared_ptr<Lookup>*>(arg));
  Lookup& lookup = **held;
  std::vector<KxInetAddress> found;
  if (status == ARES_SUCCESS && result) {
    for (const ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
      if (node->ai_family == AF_INET || node->ai_family == AF_INET6) found.push_back(Address(node->ai_addr));
    }
  }
  if (result) ares_freeaddrinfo(result);
  std::lock_guard<std::mutex> guard(lookup.owner->m_lock);
  lookup.found = std::move(found);
  // Other failures, such as an unknown name, leave this false and the list empty, which the caller
  // sees as an answer without addresses.
  lookup.cancelled = status == ARES_EDESTRUCTION || status == ARES_ECANCELLED;
  lookup.finished = true;
  lookup.done.notify_all();
}

void KxAresResolver::SocketState(void* data, int fd, int readable, int writable) {
  auto* self = static_cast<KxAresResolver*>(data);
  if (readable || writable) {
    self->m_sockets[fd] = {readable != 0, writable != 0};
  } else {
    // With neither direction wanted, Run stops polling this descriptor.
    self->m_sockets.erase(fd);
  }
}

void KxAresResolver::Run() {
  auto channel = static_cast<ares_channel>(m_channel);
  std::vector<pollfd> polled;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_stopping) return;
    }
    StartSubmitted();
    polled.assign(1, pollfd{m_wakeFd, POLLIN, 0});
    for (const auto& socket : m_sockets) {
      short events = 0;
      if (socket.second.first) events |= POLLIN;
      if (socket.second.second) events |= POLLOUT;
      polled.push_back(pollfd{socket.first, events, 0});
    }
    timeval room{};
    const timeval* next = ares_timeout(channel, nullptr, &room);
    int waitMs = -1;
    if (next) {
      // Rounded up so that poll does not return before the time-out is due: 1500 microseconds
      // become 2 ms.
      const long long ms = static_cast<long long>(next->tv_sec) * 1000 + (next->tv_usec + 999) / 1000;
      waitMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    if (::poll(polled.data(), polled.size(), waitMs) < 0 && errno != EINTR) continue;
    // Drained before the next StartSubmitted: a lookup queued after that swap leaves the counter
    // above zero, so the next poll returns at once.
    if (polled[0].revents) {
      std::uint64_t count;
      while (::read(m_wakeFd, &count, sizeof count) > 0) {
      }
    }
    // Walks the copy in `polled`, since ares_process_fd can call SocketState and change m_sockets.
    for (std::size_t i = 1; i < polled.size(); ++i) {
      const short got = polled[i].revents;
      if (!got) continue;
      const int fd = polled[i].fd;
      // Errors and hang-ups count as both directions, so c-ares meets the failure in its own read
      // or write.
      const bool read = got & (POLLIN | POLLERR | POLLHUP);
      const bool write = got & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(channel, read ? fd : ARES_SOCKET_BAD, write ? fd : ARES_SOCKET_BAD);
    }
    // Time-outs and retries.
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
}
