#ifndef KSTR_POLICYBROKER_SERVICE_SERVER_H
#define KSTR_POLICYBROKER_SERVICE_SERVER_H

#include <cstdint>
#include <vector>

#include "Application.h"
#include "ServerShared.h"
#include "Thread.h"
#include "owning_ptr.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

// The running core of the broker: the shared state, one listen thread per
// address of the port, and the four maintenance tasks.
class Server {
 public:
  typedef std::vector<owning_ptr<Thread>> ThreadList;

  Server(std::uint16_t port, const Crypto::SSLContext& context, CfgFile cfg, const DynamicLibrary& adapter,
         const DynamicLibrary& plugIn);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Stop(); see the callback for when OnStarted and OnStopping
  // are called. Start failures leave as exceptions (after signalling the
  // stop event, so started listen threads end).
  void Run(Application::Callback& callback);
  // Any thread, any number of times; returns at once.
  void Stop() { m_Shared.SignalStop(); }
  void StartListening(ThreadList& threads);
  template <class T>
  owning_ptr<Thread> CreateListenThread(const T& address, int type, int protocol);

  ServerShared& Shared() { return m_Shared; }

 private:
  std::uint16_t m_Port;
  ServerShared m_Shared;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
