/*
 * Turns accepted sockets into HTTP requests that share one handler map. CreateConnection passes
 * the server's settings to AdmitRequest, which first takes a place for the peer's address and only
 * then builds the request with its deadlines. Requests use the server's map and deadline watcher
 * by reference, so these must outlive them.
 */
#include "KxHttpServer.h"

#include <memory>

#include "KxHttpRequest.h"
#include "KxLogger.h"
#include "KxTcpSocket.h"
#include "KxUTF8String.h"
#include "KxWString.h"

// A `timeout` of 30 sets a request deadline of 60 seconds; 0 sets 0, which means none.
KxHttpServer::KxHttpServer(KxInetAddress& inetAddr, KxTcpSocketFactory* pSockFactory, const std::string& rootPath,
                           unsigned int timeout)
    : KxTcpServer(inetAddr, 0, pSockFactory, kPoolWaitMs),
      m_map(rootPath),
      m_timeout(timeout),
      m_requestDeadline(kDeadlineFactor * timeout) {}

KxHttpServer::KxHttpServer(unsigned short port, const std::string& rootPath, unsigned int timeout)
    : KxTcpServer(KxInetAddress(static_cast<uint32_t>(0), port), 0, nullptr, kPoolWaitMs),
      m_map(rootPath),
      m_timeout(timeout),
      m_requestDeadline(kDeadlineFactor * timeout) {}

// Stops here because the members die before the base destructor runs, and running requests still
// use the map and the watcher.
KxHttpServer::~KxHttpServer() { Stop(); }

void KxHttpServer::addHandler(const std::string& filename, KxHttpRequestHandler* handler) {
  m_map.addHandler(filename, handler);
}

void KxHttpServer::addHandler(const std::wstring& filename, KxHttpRequestHandler* handler) {
  m_map.addHandler(makeString(KxWString(filename)), handler);
}

KxHttpRequest* KxHttpServer::AdmitRequest(KxTcpSocket* socket, KxHttpRequestMap& map, KxTrace* trace,
                                          unsigned int idleTimeout, unsigned int requestDeadline,
                                          unsigned int headDeadline, KxRequestDeadlines& deadlines,
                                          KxPeerConnectionLimit& limit) {
  const KxInetAddress peer = socket->GetRemoteAddress();
  bool firstRefusal = false;
  // Taken before the request exists, so a refusal leaves the socket untouched with the caller.
  KxPeerConnectionLimit::Lease lease = limit.Acquire(peer, &firstRefusal);
  if (!lease) {
    // One line per episode: a flood from one address is not a flood of lines.
    if (firstRefusal) {
      kstr::diag::KxLogger logger(GetLoggerName(socket->GetLocalAddress().GetPort()));
      DIAG_LOG(logger, kstr::diag::LV_WARN,
               "Connection refused: " << KxRefusalLog::Address(peer) << " holds " << limit.GetMax() << " connections");
    }
    return nullptr;
  }
  // From here the request owns the socket.
  auto request = std::make_unique<KxHttpRequest>(socket, map, trace, idleTimeout);
  request->SetDeadline(requestDeadline, &deadlines, headDeadline);
  // The client's place is now freed by the request's own destruction.
  request->HoldPeerLease(std::move(lease));
  return request.release();
}

KxTcpConnection* KxHttpServer::CreateConnection(KxTcpSocket* socket) {
  // The null trace means that requests of this server are not traced.
  return AdmitRequest(socket, m_map, nullptr, m_timeout, m_requestDeadline, m_headDeadline, m_deadlines, m_peerLimit);
}
