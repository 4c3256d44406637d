/*
 * Drives many sockets from one thread with epoll. Run opens the partners, sends their first
 * requests and then loops: Receive gathers a reply and hands it to Finish, which counts it and
 * sends the next request at once, while Fail puts a new socket in place first and then goes
 * through Finish too. m_running counts the partners that still have work, and the loop ends when
 * it reaches zero. An epoll event carries the partner's index in m_partners, so that vector must
 * keep its size and order during a run.
 */
#include "LoadDriver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "DaltWire.h"
#include "RoadService.h"

namespace kxroad {

using Clock = std::chrono::steady_clock;

struct LoadDriver::Partner {
  int fd = -1;
  int left = 0;  // lookups not yet sent
  bool waiting = false;
  Clock::time_point sent;
  std::string in;  // TCP: bytes of a reply not yet whole
};

LoadDriver::LoadDriver(std::uint16_t port, bool tcp, std::vector<std::string> requests, int lookups, bool polling,
                       int replyMs)
    : m_port(port),
      m_tcp(tcp),
      m_requests(std::move(requests)),
      m_command(0),
      m_lookups(lookups),
      m_polling(polling),
      m_replyMs(replyMs),
      m_partners(m_requests.size()) {
  // The first request is parsed as if it were a reply, to learn the command that replies must
  // carry; with no requests, or a first one that does not parse, it stays 0.
  daltwire::Reply header;
  if (!m_requests.empty() && daltwire::ParseReply(m_requests.front(), header)) m_command = header.command;
}

LoadDriver::~LoadDriver() {
  for (Partner& partner : m_partners)
    if (partner.fd >= 0) ::close(partner.fd);
  if (m_epoll >= 0) ::close(m_epoll);
}

bool LoadDriver::Open(Partner& partner) {
  if (partner.fd >= 0) ::close(partner.fd);  // also leaves the epoll set
  partner.in.clear();
  partner.fd = ConnectLoopback(m_tcp ? SOCK_STREAM : SOCK_DGRAM, m_port);
  if (partner.fd < 0) return false;
  const int one = 1;
  if (m_tcp) ::setsockopt(partner.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = static_cast<std::uint32_t>(&partner - m_partners.data());
  // Non-blocking mode is set after the connect, which may therefore block; Receive relies on the
  // mode to end with EAGAIN.
  if (::fcntl(partner.fd, F_SETFL, O_NONBLOCK) != 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, partner.fd, &event) != 0) {
    ::close(partner.fd);
    partner.fd = -1;
    return false;
  }
  return true;
}

// The lookup is spent before the send, so when send fails the caller passes it to Fail, which
// counts it as one in flight.
bool LoadDriver::Send(Partner& partner) {
  --partner.left;
  partner.waiting = true;
  partner.sent = Clock::now();
  // One request on an otherwise empty socket: it goes whole or not at all.
  const std::string& request = m_requests[static_cast<std::size_t>(&partner - m_partners.data())];
  return ::send(partner.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

void LoadDriver::Finish(Partner& partner, bool answered, Result& result) {
  partner.waiting = false;
  if (answered) {
    ++result.answered;
    result.latenciesUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - partner.sent).count());
  } else {
    ++result.failed;
  }
  if (partner.left == 0) {
    --m_running;
    return;
  }
  // Finish and Fail may call each other in turn here, but each Send takes one from `left`, so the
  // chain ends.
  if (!Send(partner)) Fail(partner, result);
}

void LoadDriver::Fail(Partner& partner, Result& result) {
  // A late reply on the old socket must not count for the next lookup.
  if (!Open(partner)) {
    // Without a new socket, the lookup in flight and those not yet sent are given up together.
    // With 100 lookups and the tenth waiting, `left` is 90 and 91 are added.
    result.failed += static_cast<std::uint64_t>(partner.left) + (partner.waiting ? 1 : 0);
    partner.left = 0;
    partner.waiting = false;
    --m_running;
    return;
  }
  Finish(partner, false, result);
}

void LoadDriver::Receive(Partner& partner, Result& result) {
  char buffer[65536];
  while (partner.waiting) {
    const ssize_t n = ::recv(partner.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      Fail(partner, result);
      return;
    }
    daltwire::Reply reply;
    if (!m_tcp) {
      Finish(partner, daltwire::ParseReply(std::string(buffer, static_cast<std::size_t>(n)), reply) &&
                          reply.command == m_command,
             result);
      return;  // one request in flight: nothing more to read until it is answered
    }
    partner.in.append(buffer, static_cast<std::size_t>(n));
    if (partner.in.size() < 2) continue;
    const std::size_t length =
        (static_cast<unsigned char>(partner.in[0]) << 8) | static_cast<unsigned char>(partner.in[1]);
    if (length < 12 || partner.in.size() > length) {  // a reply nobody asked for
      Fail(partner, result);
      return;
    }
    if (partner.in.size() < length) continue;
    const bool ok = daltwire::ParseReply(partner.in, reply) && reply.command == m_command;
    // Emptied before Finish, which sends the next request: the next reply must start on an empty
    // buffer.
    partner.in.clear();
    Finish(partner, ok, result);
    return;
  }
}

bool LoadDriver::Run(Result& result) {
  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (m_epoll < 0) return false;
  for (Partner& partner : m_partners) {
    if (!Open(partner)) return false;
    partner.left = m_lookups;
  }
  // Room for one latency per lookup, added to what `result` holds already, keeps reallocation out
  // of the measured loop.
  result.latenciesUs.reserve(result.latenciesUs.size() + m_partners.size() * static_cast<std::size_t>(m_lookups));
  m_running = static_cast<int>(m_partners.size());
  for (Partner& partner : m_partners)
    if (partner.left > 0 && !Send(partner)) Fail(partner, result);
  epoll_event events[64];
  const auto replyLimit = std::chrono::milliseconds(m_replyMs);
  unsigned rounds = 0;
  while (m_running > 0) {
    // A time-out of 0 returns at once; otherwise the wait lasts about 10 ms at most, so late
    // replies are found even on silent sockets.
    const int n = ::epoll_wait(m_epoll, events, 64, m_polling ? 0 : 10);
    for (int i = 0; i < n; ++i) Receive(m_partners[events[i].data.u32], result);
    // Late replies are looked for when nothing arrived, or every 256 rounds.
    if (n != 0 && (++rounds & 255) != 0) continue;
    const Clock::time_point now = Clock::now();
    for (Partner& partner : m_partners)
      if (partner.waiting && now - partner.sent > replyLimit) Fail(partner, result);
  }
  return true;
}

}  // namespace kxroad
