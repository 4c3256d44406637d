/*
 * Implements the stop pipe and the socket waits that watch it. The waits all go through one poll
 * helper, which looks at the stop pipe before the socket, so a stop beats a ready socket. Nothing
 * here reads the pipe, so a single signal stays visible to every later wait on any thread.
 */
#include "StopEvent.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "BasicException.h"
#include "SocketWaits.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

// poll reports the error and hang-up bits unasked; on the stop pipe they count as a stop too.
const short kStopEventSignalled = POLLIN | POLLERR | POLLHUP | POLLNVAL;

// Polls the socket for `events` and the stop pipe; the stop wins.
SocketWait PollSocket(int fd, short events, const StopEvent& stop, int timeout) {
  pollfd fds[2] = {{stop.ReadFD(), POLLIN, 0}, {fd, events, 0}};
  // With a negative fd only the stop pipe is polled, which turns the call into a plain wait for
  // the stop.
  const nfds_t n = fd >= 0 ? 2 : 1;
  int rc;
  for (;;) {
    rc = ::poll(fds, n, timeout);
    if (rc >= 0) break;
    if (errno != EINTR) throw SysException("poll", errno);
  }
  if (fds[0].revents & kStopEventSignalled) return SocketWait::Stopped;
  // Ready also covers an error or hang-up on the socket, not just the requested events.
  return rc == 0 ? SocketWait::TimedOut : SocketWait::Ready;
}

// False when the stop won.
bool PollSocketAndStop(int fd, short events, const StopEvent& stop, int timeout) {
  return PollSocket(fd, events, stop, timeout) != SocketWait::Stopped;
}

}  // namespace

StopEvent::StopEvent() {
  if (::pipe2(m_Pipe, O_CLOEXEC) != 0) throw SysException("pipe", errno);
}

StopEvent::~StopEvent() {
  ::close(m_Pipe[0]);
  ::close(m_Pipe[1]);
}

void StopEvent::Signal() { [[maybe_unused]] ssize_t rc = ::write(m_Pipe[1], "stop", 4); }

// The zero time-out returns at once: an unsignalled pipe gives TimedOut, hence false here.
bool StopEvent::Test() const { return !PollSocketAndStop(-1, 0, *this, 0); }

bool WaitForSocketRead(BasicSocket& socket, const SocketWaiter&, const StopEvent& stop) {
  return PollSocketAndStop(socket.GetFD(), POLLIN, stop, -1);
}

bool WaitForSocketWrite(BasicSocket& socket, const SocketWaiter&, const StopEvent& stop) {
  return PollSocketAndStop(socket.GetFD(), POLLOUT, stop, -1);
}

bool WaitForSocketAccept(BasicSocket& socket, const SocketWaiter& waiter, const StopEvent& stop) {
  // A listening socket polls as readable when a connection is pending.
  return WaitForSocketRead(socket, waiter, stop);
}

SocketWait WaitForSocketReadFor(BasicSocket& socket, const StopEvent& stop, int milliseconds) {
  return PollSocket(socket.GetFD(), POLLIN, stop, milliseconds < 0 ? -1 : milliseconds);
}

SocketWait WaitForSocketWriteFor(BasicSocket& socket, const StopEvent& stop, int milliseconds) {
  return PollSocket(socket.GetFD(), POLLOUT, stop, milliseconds < 0 ? -1 : milliseconds);
}

bool WaitForStopOrTimeout(const StopEvent& stop, int milliseconds) {
  return PollSocketAndStop(-1, 0, stop, milliseconds);
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
