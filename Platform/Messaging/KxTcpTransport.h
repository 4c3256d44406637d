#ifndef KXTCPTRANSPORT_H
#define KXTCPTRANSPORT_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KxErrorCode.h"
#include "KxLogger.h"
#include "KxMessage.h"
#include "KxObjectAddress.h"
#include "KxString.h"

class KxCommHub;
class KxInProcessFramework;

// The framework's transport between processes of one host: whole messages
// over TCP on loopback ports, one connection per pair of frameworks, made
// on demand.
//
// Settings come from "kestrion.ini" of the working directory: [CommFramework]
// ListenAddress (default 127.0.0.1) and KeyFile (default "kestrion.key").
// Without a readable, non-empty key file there is no transport. A framework
// with a communication port listens on it; one without reserves a port of
// its own (bound, not listening), so that its address is unique on the host.
//
// Peers authenticate before any message is read: each side proves that it
// holds the shared key with HMAC-SHA-256 over fresh random challenges of
// both sides (and both framework ports). A connection that fails is closed
// and logged and reaches no receiver. A frame is a whole message: its
// header's length word gives its size; a length below the 40-byte header
// or above 16 MiB closes the connection.
//
// Threads: one accepting thread when listening, one reading thread per
// connection; messages are handed to the frameworks of the hub for delivery
// on their own threads. Every member is thread-safe.
class KxTcpTransport {
 public:
  static constexpr uint32_t kMaxFrame = 16u * 1024 * 1024;

  // A transport for the framework `owner` on `hub` at `port` (0: a port of
  // its own), or null with the reason in `why` (no key file, a port that
  // cannot be bound).
  static std::unique_ptr<KxTcpTransport> Create(KxInProcessFramework* owner, std::shared_ptr<KxCommHub> hub,
                                                uint16_t port, kstr::diag::KxLogger& logger, std::string& why);
  ~KxTcpTransport();
  KxTcpTransport(const KxTcpTransport&) = delete;
  KxTcpTransport& operator=(const KxTcpTransport&) = delete;

  uint16_t Port() const { return m_port; }
  bool IsListening() const { return m_listening; }
  // Sends to the framework at the message's receiver port (connecting first
  // when needed). ERR_COMMF_COULDNT_CONNECT when it cannot be reached.
  KxErrorCode Send(const KxMessage& message);
  // Whether a connection to the framework at `port` is up.
  bool HasPeer(uint16_t port);
  // Asks the framework at `port` for the address of the service `name`.
  KxErrorCode Locate(const KxString& name, uint16_t port, KxObjectAddress& address);
  // Tells every connected framework that a service registered here, so
  // that objects there waiting for one locate again.
  void Announce();
  // Closes every connection and the listener, and joins the threads.
  void Stop();

  // The loopback ports "kestrion.ini" names for locating services:
  // [CommPorts] entries in file order, then [CommFramework] Port.
  static std::vector<uint16_t> LocatePorts(const std::string& iniFile = "kestrion.ini");
  // The connecting side's proof on a connected socket: true when the
  // framework at `serverPort` proved the key and accepted this side's proof.
  static bool AuthenticateAsClient(int fd, const std::string& key, uint16_t ownPort, uint16_t serverPort);

 private:
  struct Connection;
  KxTcpTransport(KxInProcessFramework* owner, std::shared_ptr<KxCommHub> hub, kstr::diag::KxLogger& logger);
  void AcceptLoop();
  void ReadLoop(std::shared_ptr<Connection> c);
  std::shared_ptr<Connection> Connect(uint16_t port);
  bool ServerHandshake(int fd, uint16_t& peerPort);
  void Adopt(const std::shared_ptr<Connection>& c);
  void Dropped(const std::shared_ptr<Connection>& c);
  void Control(const std::shared_ptr<Connection>& c, KxMessage& message);
  bool Write(const std::shared_ptr<Connection>& c, const KxMessage& message);

  KxInProcessFramework* m_owner;
  std::shared_ptr<KxCommHub> m_hub;
  kstr::diag::KxLogger& m_logger;
  std::string m_key;
  uint16_t m_port = 0;
  bool m_listening = false;
  int m_socket = -1;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stopping{false};
  std::thread m_acceptor;

  std::mutex m_mutex;
  std::mutex m_connectMutex;  // one connect at a time
  std::map<uint16_t, std::shared_ptr<Connection>> m_peers;
  std::vector<std::shared_ptr<Connection>> m_connections;
  std::vector<std::thread> m_readers;

  // Locate requests waiting for their answers, by message id.
  std::condition_variable m_answered;
  uint32_t m_nextLocate = 0;
  std::map<uint32_t, std::shared_ptr<KxMessage>> m_answers;
};

#endif
