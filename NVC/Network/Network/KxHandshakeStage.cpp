/*
 * Drives many non-blocking handshakes from one epoll loop. Park tries the first step on its
 * caller's thread; a connection that has to wait passes through the locked inbox to the loop,
 * which an eventfd wakes, and then into a map that belongs to the loop while it runs. Each round
 * takes the inbox, waits for events or the nearest deadline, steps the sockets that are ready and
 * then drops the overdue ones.
 */
#include "KxHandshakeStage.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "KxNetworkException.h"

namespace {

constexpr int kMaxEvents = 64;
constexpr int kMaxWaitMs = 1000;

}  // namespace

KxHandshakeStage::KxHandshakeStage(Ready ready, std::chrono::milliseconds deadline)
    : m_ready(std::move(ready)), m_deadline(deadline) {
  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = m_wake;
  if (m_epoll < 0 || m_wake < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &e) != 0) {
    // Saved first, because the close calls may overwrite errno. The destructor does not run after
    // a throwing constructor, so the descriptors are closed here.
    const int error = errno;
    if (m_epoll >= 0) ::close(m_epoll);
    if (m_wake >= 0) ::close(m_wake);
    throw KxNetworkException("handshake stage set-up failed", error);
  }
  m_thread = std::thread([this] { Run(); });
}

KxHandshakeStage::~KxHandshakeStage() {
  Stop();
  ::close(m_epoll);
  ::close(m_wake);
}

void KxHandshakeStage::Stop() {
  std::vector<Entry> inbox;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop = true;
    // Swapped into a local, so the waiting connections are deleted when Stop returns and not under
    // the lock.
    inbox.swap(m_inbox);
    m_count = 0;
  }
  Wake();
  if (m_thread.joinable()) m_thread.join();
  m_parked.clear();  // deletes the connections: their clients are closed
}

void KxHandshakeStage::Wake() {
  // The eventfd adds this to its counter, so several wakes before the next read merge into one
  // event.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

std::size_t KxHandshakeStage::Parked() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_count;
}

void KxHandshakeStage::Park(std::unique_ptr<KxTcpConnection> connection, KxTcpSocket& socket) {
  Entry entry{std::move(connection), &socket, Clock::now() + m_deadline, KxTcpSocket::HandshakeWait::kRead};
  try {
    socket.SetNonBlockingMode(true);
  } catch (const KxNetworkException&) {
    return;  // deleted with the entry
  }
  if (Step(entry)) return;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // After Stop no loop would drain the inbox; returning deletes the connection with its entry.
    if (m_stop) return;
    m_inbox.push_back(std::move(entry));
    ++m_count;
  }
  Wake();
}

bool KxHandshakeStage::Step(Entry& entry) {
  try {
    entry.wait = entry.socket->StepHandshake();
    if (entry.wait != KxTcpSocket::HandshakeWait::kDone) return false;
    entry.socket->SetNonBlockingMode(false);
  } catch (...) {
    entry.connection.reset();  // a failed handshake: the client is closed
    return true;
  }
  // Outside the try, so an exception from the callback is not taken for a failed handshake.
  m_ready(entry.connection.release());
  return true;
}

bool KxHandshakeStage::Watch(const Entry& entry) {
  epoll_event e{};
  e.events = entry.wait == KxTcpSocket::HandshakeWait::kWrite ? EPOLLOUT : EPOLLIN;
  e.data.fd = entry.socket->GetHandle();
  return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, e.data.fd, &e) == 0;
}

int KxHandshakeStage::WaitMs() const {
  if (m_parked.empty()) return kMaxWaitMs;
  const Clock::time_point now = Clock::now();
  Clock::time_point nearest = now + std::chrono::milliseconds(kMaxWaitMs);
  for (const auto& parked : m_parked) nearest = std::min(nearest, parked.second.deadline);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - now).count();
  // The cast drops the fraction, so 1 is added: with 2.7 ms left, a wait of 2 would end early and
  // 3 does not. An overdue deadline is clamped to 0, since epoll_wait takes -1 as no limit.
  return static_cast<int>(std::clamp<std::int64_t>(ms + 1, 0, kMaxWaitMs));
}

void KxHandshakeStage::Finished(std::size_t count) {
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(m_lock);
  m_count -= std::min(m_count, count);  // Stop may have zeroed it
}

void KxHandshakeStage::Run() {
  epoll_event events[kMaxEvents];
  for (;;) {
    std::vector<Entry> taken;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_stop) return;
      taken.swap(m_inbox);
    }
    std::size_t finished = 0;
    for (Entry& entry : taken) {
      const int fd = entry.socket->GetHandle();
      if (!Watch(entry)) {
        ++finished;  // deleted with `taken`
        continue;
      }
      m_parked.emplace(fd, std::move(entry));
    }
    const int n = ::epoll_wait(m_epoll, events, kMaxEvents, WaitMs());
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      // Reading resets the counter; otherwise the level-triggered event would be reported again at
      // once.
      if (fd == m_wake) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t r = ::read(m_wake, &count, sizeof count);
        continue;
      }
      auto it = m_parked.find(fd);
      if (it == m_parked.end()) continue;
      // Out of the set before the step: a connection handed on is no
      // longer this thread's to watch.
      ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
      // Watching again also picks up a change of direction, such as a handshake that was reading
      // and now has to write.
      if (Step(it->second) || !Watch(it->second)) {
        // A closed descriptor's number may be reused at once, but a new client reaches the map
        // only through the inbox in a later round, after this erase.
        m_parked.erase(it);
        ++finished;
      }
    }
    // Checked after the events, so a handshake completed in this round has left the map and is not
    // expired.
    const Clock::time_point now = Clock::now();
    for (auto it = m_parked.begin(); it != m_parked.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->first, nullptr);
      // Counted before the close the client sees.
      m_expired.fetch_add(1, std::memory_order_relaxed);
      it = m_parked.erase(it);  // the client is closed unanswered
      ++finished;
    }
    Finished(finished);
  }
}
