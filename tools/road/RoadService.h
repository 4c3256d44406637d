#ifndef KXROAD_ROADSERVICE_H
#define KXROAD_ROADSERVICE_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "DaltWire.h"
#include "FakeLogServer.h"
#include "PortReservation.h"

namespace kxroad {

// The filtering service as scripts/run starts it (SvcHost loading libsieve),
// in a directory of its own: free ports held for the object's life (the
// service binds beside the holds), the block-page server named
// 127.0.0.1, the demo master database and policy seed of scripts/run-data
// (through KX_POLICY_STORE, no broker), the shipped block pages, and the log
// server and usage monitor pointed at two FakeLogServers. Nothing leaves
// loopback. Programs and data are found through the paths given.
//
// Not thread-safe, except that the lookup calls may run on many threads.
class RoadService {
 public:
  struct Paths {
    std::string svcHost, sieve, pbseed, masterdbgen, runData;
  };
  // Writes the working directory under `dir` (which must exist) and, when
  // `spawn`, starts the service; Started() says whether it came up. Without
  // `spawn` the caller runs the service itself, in `RunDir()` and with
  // SetEnvironment(true). `settings`: further qrmserver.ini settings, one
  // "Key=value" a line.
  RoadService(const Paths& paths, const std::string& dir, bool spawn = true, const std::string& settings = "");
  // Stops the service (SIGKILL when it is still running).
  ~RoadService();
  RoadService(const RoadService&) = delete;
  RoadService& operator=(const RoadService&) = delete;

  // Whether the service says it runs and answers a lookup of a demo host;
  // waits up to `ms`.
  bool Started(int ms);
  // Whether a permitted demo host is answered as permitted; waits up to `ms`.
  bool Answering(int ms) const;
  // Sends `signal` to the spawned service and returns its exit code (-1:
  // killed by the signal, or none spawned).
  int Stop(int signal);
  // Sets (or removes) the environment the service reads: the policy store,
  // the simulator's file and the log level.
  void SetEnvironment(bool set) const;
  std::string RunDir() const { return m_dir + "/run"; }

  std::uint16_t DaltPort() const { return m_dalt.Port(); }
  std::uint16_t BlockPagePort() const { return m_blockPage.Port(); }
  kxtest::FakeLogServer& LogServer() { return *m_logServer; }
  kxtest::FakeLogServer& UsageMonitor() { return *m_usageMonitor; }
  const std::string& Dir() const { return m_dir; }
  // The service's standard output and error so far.
  std::string Log() const;

 private:
  std::string m_dir;
  kxtest::PortReservation m_dalt, m_blockPage;
  std::unique_ptr<kxtest::FakeLogServer> m_logServer;
  std::unique_ptr<kxtest::FakeLogServer> m_usageMonitor;
  pid_t m_pid = -1;
};

// A type-163 HTTP lookup for `url` from `source` (a GET with a Host line),
// with destination 127.0.0.2, so nothing is resolved; `user` is the
// request's user name (none when empty).
daltwire::Message HttpLookup163(const std::string& url, const std::string& source, std::uint32_t id,
                                const std::string& user = "");
// A type-169 dynamic HTTP lookup (version 6) of the same request.
daltwire::Message HttpLookup169(const std::string& url, const std::string& source, std::uint32_t id,
                                const std::string& user = "");

// The fields of an HTTP lookup's reply.
struct LookupReply {
  bool ok = false;  // a reply was read and parsed
  std::uint16_t command = 0;
  std::uint16_t lookupCode = 0, lookupResult = 0, loggingCode = 0;
  std::uint16_t disposition = 0, category = 0;
  std::string message;
};
LookupReply ParseLookupReply(const std::string& bytes);

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM) connected to
// 127.0.0.1:`port`; -1 on failure. The caller closes it.
int ConnectLoopback(int type, std::uint16_t port);

// One message over TCP (a connection each call) or UDP; the raw reply, ""
// when none came within `ms`.
std::string SendTcp(std::uint16_t port, const std::string& message, int ms);
std::string SendUdp(std::uint16_t port, const std::string& message, int ms);

// A TCP client that keeps its connection for many exchanges. `polling`:
// waits for a reply by looking at the socket without sleeping on it (and
// yielding the CPU in between), so a reply wakes no thread: a partner on
// another machine as far as the service's CPU is concerned.
class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port, bool polling = false);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  bool Connected() const { return m_fd >= 0; }
  // Sends and reads one whole reply; "" on failure.
  std::string Exchange(const std::string& message, int ms);

 private:
  int m_fd = -1;
  bool m_polling = false;
};

// A UDP client with one socket for many exchanges (a lost reply may come
// late: replace the client after a failure). `polling` as for TcpClient.
class UdpClient {
 public:
  explicit UdpClient(std::uint16_t port, bool polling = false);
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;
  // Sends and reads one datagram; "" on failure.
  std::string Exchange(const std::string& message, int ms);

 private:
  int m_fd = -1;
  bool m_polling = false;
};

}  // namespace kxroad

#endif
