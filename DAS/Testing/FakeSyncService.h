#ifndef KXTEST_FAKESYNCSERVICE_H
#define KXTEST_FAKESYNCSERVICE_H

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackServer.h"

namespace kxtest {

// A synchronisation service on a free loopback port, plain HTTP: records
// every request, answers "Expect: 100-continue", answers uploads from a
// script (status, body; 200 with an empty body once the script is used up)
// and GET "/dasstatus" from a list of bodies (the last one repeats; 404 when
// the list is empty). Thread-safe.
class FakeSyncService {
 public:
  struct Request {
    std::string method, path, body;
    std::map<std::string, std::string> headers;  // names lower-cased
  };

  FakeSyncService();
  ~FakeSyncService();

  std::uint16_t Port() const;
  void AddReply(int status, const std::string& body = std::string());
  void AddStatusBody(const std::string& body);
  void ClearStatusBodies();
  // Called on the server's thread before each "/dasstatus" answer, outside
  // the service's lock: a test holds an answer back with it. Empty: none.
  void SetBeforeStatus(std::function<void()> hook);
  std::vector<Request> Requests() const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
  std::unique_ptr<LoopbackServer> m_server;
};

}  // namespace kxtest

#endif
