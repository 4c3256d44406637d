#ifndef MOCKSERVER_H
#define MOCKSERVER_H

#include <cstdint>
#include <memory>
#include <string>

#include "KxTimePeriod.h"

namespace boost {
class thread;
}
class KxTcpTimeoutSocket;

// A one-shot TCP responder for tests of clients: accepts one connection,
// reads the request once (up to 2047 bytes, not looked at), sends the fixed
// reply and closes the connection.
//
// The socket is bound and listening from construction on (failures throw KxNetworkException).
// Run serves on a thread of its own, which Wait (or the destructor) joins;
// RunSynchronously serves on the caller's thread. No
// client within the time-out, or a socket error, ends the serving with the
// socket layer's exception (on the own thread that only ends the thread).
class MockServer {
 public:
  // `host`: name or numeric address with an optional ":port" (0, the
  // default, lets the system choose; see GetPort).
  MockServer(const std::string& host, KxTimePeriod timeout, const std::string& response);
  ~MockServer();
  MockServer(const MockServer&) = delete;
  MockServer& operator=(const MockServer&) = delete;

  void RunSynchronously();
  // Throws boost::thread_resource_error when no thread can be started.
  void Run();
  // Joins the thread started by Run; nothing without one.
  void Wait();

  // The port the socket is bound to.
  std::uint16_t GetPort() const;

 private:
  const std::string m_response;
  const KxTimePeriod m_timeout;
  std::unique_ptr<KxTcpTimeoutSocket> m_sock;
  std::unique_ptr<boost::thread> m_listenThread;
};

#endif
