#ifndef KSTR_POLICYBROKER_SERVICE_LISTENJOB_H
#define KSTR_POLICYBROKER_SERVICE_LISTENJOB_H

#include <atomic>
#include <cstdint>

#include "BasicSocket.h"
#include "RefCounted.h"
#include "Socket.h"
#include "StopEvent.h"
#include "owning_ptr.h"
#include "refcnt_ptr.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

class ServerShared;

// The body of a listen thread: listens, accepts until the stop event, and
// hands every accepted socket to the pool as a new connection. A failure is
// logged and stops the whole server through the stop event.
class ListenJobBase {
 public:
  explicit ListenJobBase(ServerShared& shared) : m_Shared(shared) {}
  virtual ~ListenJobBase() = default;

  // 0 after a normal end, all bits set after a failure.
  std::uintptr_t operator()();
  void MainLoop();
  void ProcessConnection(owning_ptr<BasicSocket> socket);
  bool Wait(BasicSocket& socket, SocketWaiter& waiter);

  virtual void DoListen() = 0;
  // The next accepted socket; null when the job is to stop.
  virtual owning_ptr<BasicSocket> DoAccept() = 0;

  // Test seam: the next accept fails with this error number instead of
  // accepting (0 = none). Process-wide, used once.
  static void InjectAcceptErrorForTests(int error) { s_injectedAcceptError = error; }

 protected:
  // What to do after accept failed with `error`: true to try again (after a
  // pause when the process is short of descriptors or memory), false when
  // the stop event ended the pause. Raises for an error that ends the thread.
  bool OnAcceptFailure(int error);
  static int TakeInjectedAcceptError() { return s_injectedAcceptError.exchange(0); }

  ServerShared& m_Shared;

 private:
  static std::atomic<int> s_injectedAcceptError;
};

template <class T>
class ListenJob : public ListenJobBase {
 public:
  class SocketHolder : public RefCounted<> {
   public:
    explicit SocketHolder(owning_ptr<Socket<T>> socket) : pSocket(std::move(socket)) {}
    owning_ptr<Socket<T>> pSocket;
    SocketWaiter Waiter;
  };

  ListenJob(ServerShared& shared, const refcnt_ptr<SocketHolder>& holder) : ListenJobBase(shared), m_pHolder(holder) {}

  void DoListen() override { m_pHolder->pSocket->Listen(100); }

  owning_ptr<BasicSocket> DoAccept() override {
    Socket<T>& socket = *m_pHolder->pSocket;
    for (;;) {
      if (!Wait(socket, m_pHolder->Waiter)) return owning_ptr<BasicSocket>();
      T peer;
      const int injected = TakeInjectedAcceptError();
      // Non-blocking, so that a worker waits for its client in the socket
      // waits, where the stop event reaches it.
      const int fd = injected ? -1 : socket.Accept(peer, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) return owning_ptr<BasicSocket>(new Socket<T>(fd));
      if (!OnAcceptFailure(injected ? injected : errno)) return owning_ptr<BasicSocket>();
    }
  }

 private:
  refcnt_ptr<SocketHolder> m_pHolder;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
