#include "ListenJob.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "BasicException.h"
#include "LoggerFactory.h"
#include "ProcessingContext.h"
#include "ServerShared.h"
#include "SocketWaits.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

const diag::KxLogger& s_listenJobLogger = Logger::LoggerFactory<ListenJobBase>::GetLogger();

// The client's address as text (a mapped IPv4 address as IPv4); "" when
// the socket has none.
std::string PeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  char text[INET6_ADDRSTRLEN] = "";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  if (peer.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      ::inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
    }
  }
  return text;
}

}  // namespace

std::atomic<int> ListenJobBase::s_injectedAcceptError{0};

std::uintptr_t ListenJobBase::operator()() {
  try {
    MainLoop();
    return 0;
  } catch (const std::exception& e) {
    DIAG_LOG(s_listenJobLogger, diag::LV_ERROR, ExceptionDescriptor(e));
    m_Shared.SignalStop();
    return ~std::uintptr_t{0};
  }
}

void ListenJobBase::MainLoop() {
  DoListen();
  for (;;) {
    owning_ptr<BasicSocket> socket = DoAccept();
    if (!socket) return;
    ProcessConnection(std::move(socket));
  }
}

void ListenJobBase::ProcessConnection(owning_ptr<BasicSocket> socket) {
  ClientConnections::Ticket ticket = m_Shared.Connections().Open(PeerAddress(socket->GetFD()), socket->GetFD());
  // Refused by closing it at once: no TLS, no worker, no engine.
  if (!ticket) return;
  m_Shared.Pool().Serve(
      owning_ptr<ProcessingContext>(new ProcessingContext(std::move(socket), m_Shared, std::move(ticket))));
}

bool ListenJobBase::Wait(BasicSocket& socket, SocketWaiter& waiter) { return m_Shared.WaitForAccept(socket, waiter); }

bool ListenJobBase::OnAcceptFailure(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    // One client's trouble (an interruption, a connection reset or a network
    // error pending on it) is no reason to stop serving the others.
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
      return true;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    {
      // A moment without descriptors or memory passes; wait for it.
      const SysException failure("accept", error);
      DIAG_LOG(s_listenJobLogger, diag::LV_ERROR, ExceptionDescriptor(failure));
      return WaitForStopOrTimeout(m_Shared.GetStopEvent(), 100);
    }
    default: {
      AssertionFailure failure("accept would block");
      failure.SetCause(owning_ptr<BasicException>(new SysException("accept", error)));
      throw failure;
    }
  }
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
