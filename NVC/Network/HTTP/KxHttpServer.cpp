#include "KxHttpServer.h"

#include <memory>

#include "KxHttpRequest.h"
#include "KxUTF8String.h"
#include "KxWString.h"

namespace {

// How long an accepted client may wait for a pool worker (ms). Workers that
// have just answered a request come free within moments; without a wait a
// burst of reconnecting clients would see their connections dropped.
const int kPoolWaitMs = 1000;

}  // namespace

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

KxHttpServer::~KxHttpServer() { Stop(); }

void KxHttpServer::addHandler(const std::string& filename, KxHttpRequestHandler* handler) {
  m_map.addHandler(filename, handler);
}

void KxHttpServer::addHandler(const std::wstring& filename, KxHttpRequestHandler* handler) {
  m_map.addHandler(makeString(KxWString(filename)), handler);
}

KxTcpConnection* KxHttpServer::CreateConnection(KxTcpSocket* socket) {
  auto request = std::make_unique<KxHttpRequest>(socket, m_map, nullptr, m_timeout);
  request->SetDeadline(m_requestDeadline, &m_deadlines);
  return request.release();
}
