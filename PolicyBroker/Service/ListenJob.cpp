#include "ListenJob.h"

#include <cerrno>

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
  // Refused by closing it at once: no TLS, no worker, no engine.
  if (m_Shared.ConnectionLimitReached()) return;
  m_Shared.Pool().Serve(owning_ptr<ProcessingContext>(new ProcessingContext(std::move(socket), m_Shared)));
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
