#ifndef KXTEST_COMMPAIR_H
#define KXTEST_COMMPAIR_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BrovleReset.h"
#include "KxCommFrameworkFactory.h"
#include "KxCommParameters.h"
#include "KxInProcessFramework.h"

namespace kxtest {

// Two framework objects on a hub of their own, as a server process and a
// client process would be. Bind a side to the current thread before the
// first use of anything that reaches the framework through a smart proxy
// (a service's Open, a proxy's construction); delivery threads are bound to
// their own side already. Hooks drop or delay replies (METHOD_RETURN) and
// report statuses to watched objects; every message is logged by type.
class CommPair {
 public:
  explicit CommPair(int threadsPerSide = 2);
  ~CommPair();
  CommPair(const CommPair&) = delete;
  CommPair& operator=(const CommPair&) = delete;

  std::shared_ptr<KxInProcessFramework> Server() const { return m_server; }
  std::shared_ptr<KxInProcessFramework> Client() const { return m_client; }
  std::unique_ptr<KxCommFrameworkBinding> BindServer() const;
  std::unique_ptr<KxCommFrameworkBinding> BindClient() const;

  // Applies to both sides (proxies read them when constructed).
  void SetCommParameters(const KxCommParameters& parameters);
  // Drops the next `count` replies.
  void DropReplies(int count);
  // Delays every reply by `ms` (0: no delay).
  void DelayReplies(int ms);
  // Tells the objects watched on the client side (or the server side) whose
  // address is `watched` the status.
  void InjectClientStatus(const KxObjectAddress& watched, KxConnectionStatus status);
  void InjectServerStatus(const KxObjectAddress& watched, KxConnectionStatus status);

  // Messages that went through the hub, of one type (dropped ones included).
  int Count(uint32_t type) const;
  std::vector<uint32_t> Types() const;
  // The item bytes (after the 40-byte header) of the messages of one type
  // that went through the hub, in order.
  std::vector<std::string> Bodies(uint32_t type) const;
  void ClearLog();

 private:
  int Filter(const KxMessage& message);

  std::shared_ptr<KxCommHub> m_hub;
  std::shared_ptr<KxInProcessFramework> m_server;
  std::shared_ptr<KxInProcessFramework> m_client;
  mutable std::mutex m_mutex;
  int m_dropReplies = 0;
  int m_delayMs = 0;
  std::vector<uint32_t> m_types;
  std::vector<std::string> m_bodies;  // beside m_types
};

}  // namespace kxtest

#endif
