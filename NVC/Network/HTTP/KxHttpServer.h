#ifndef KXHTTPSERVER_H
#define KXHTTPSERVER_H

#include <atomic>
#include <cstdint>
#include <string>

#include "KxHttpRequestMap.h"
#include "KxPeerConnectionLimit.h"
#include "KxRequestDeadlines.h"
#include "KxTcpServer.h"

class KxHttpRequest;
class KxHttpRequestHandler;
class KxTrace;

// A small embedded HTTP/1.0 server: a TCP server whose connections are
// KxHttpRequest runners over one request map (mapped handlers, else files
// from the document root).
//
// Lifecycle: construct, add handlers, then Start() (the thread is not started
// by the constructor, so a derived class is fully built before it runs). The
// destructor stops the server and returns after its thread and every request
// have ended; a derived class calls Stop() first in its own destructor.
class KxHttpServer : public KxTcpServer {
 public:
  // `pSockFactory` (owned; null: plain TCP) makes the accepted sockets, a
  // TLS factory gives HTTPS. `timeout`: idle seconds per request, 0 none.
  KxHttpServer(KxInetAddress& inetAddr, KxTcpSocketFactory* pSockFactory, const std::string& rootPath,
               unsigned int timeout);
  // Plain TCP on 0.0.0.0:`port`.
  KxHttpServer(unsigned short port, const std::string& rootPath, unsigned int timeout);
  ~KxHttpServer() override;

  // Registers `handler` for exactly `filename`; the map takes it over.
  void addHandler(const std::string& filename, KxHttpRequestHandler* handler);
  void addHandler(const std::wstring& filename, KxHttpRequestHandler* handler);

  KxTcpConnection* CreateConnection(KxTcpSocket* socket) override;

  // Seconds a request (TLS handshake, head and body) may take to arrive,
  // however steadily it trickles in; past it the connection is closed
  // unanswered and counted. Default kDeadlineFactor times the idle time-out;
  // 0: no limit. Applies to connections accepted afterwards.
  static constexpr unsigned int kDeadlineFactor = 2;
  // How long an accepted client may wait for a pool worker (ms). Workers
  // that have just answered a request come free within moments; without a
  // wait a burst of reconnecting clients would see their connections dropped.
  static constexpr int kPoolWaitMs = 1000;
  void SetRequestDeadline(unsigned int seconds) { m_requestDeadline = seconds; }
  unsigned int GetRequestDeadline() const { return m_requestDeadline; }
  // Requests closed at their deadline so far.
  std::uint64_t GetExpiredRequests() const { return m_deadlines.Expired(); }
  // Seconds for the TLS handshake and the request head, so a client that
  // trickles its head holds a worker only briefly; 0: only the request
  // deadline. Applies to connections accepted afterwards.
  void SetHeadDeadline(unsigned int seconds) { m_headDeadline = seconds; }
  // Connections one client address may hold at once (0: no cap); one more
  // is closed at accept, with a warning per episode (until the address is
  // served again).
  void SetMaxConnectionsPerClient(unsigned int max) { m_peerLimit.SetMax(max); }
  std::uint64_t GetRefusedPerClient() const { return m_peerLimit.Refused(); }

  // What servers of HTTP requests share: a request for `socket` under
  // `limit` and the deadlines, or null (the socket stays the caller's) when
  // its client already holds its most connections. Throws
  // KxNetworkException when the peer cannot be told.
  static KxHttpRequest* AdmitRequest(KxTcpSocket* socket, KxHttpRequestMap& map, KxTrace* trace,
                                     unsigned int idleTimeout, unsigned int requestDeadline,
                                     unsigned int headDeadline, KxRequestDeadlines& deadlines,
                                     KxPeerConnectionLimit& limit);

 protected:
  KxHttpRequestMap m_map;
  unsigned int m_timeout;
  std::atomic<unsigned int> m_requestDeadline;
  std::atomic<unsigned int> m_headDeadline{0};
  KxPeerConnectionLimit m_peerLimit;
  KxRequestDeadlines m_deadlines;
};

#endif
