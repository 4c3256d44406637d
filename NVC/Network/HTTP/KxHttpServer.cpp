#include "KxHttpServer.h"

#include <memory>

#include "KxHttpRequest.h"
#include "KxUTF8String.h"
#include "KxWString.h"

KxHttpServer::KxHttpServer(KxInetAddress& inetAddr, KxTcpSocketFactory* pSockFactory, const std::string& rootPath,
                           unsigned int timeout)
    : KxTcpServer(inetAddr, 0, pSockFactory, 0), m_map(rootPath), m_timeout(timeout) {}

KxHttpServer::KxHttpServer(unsigned short port, const std::string& rootPath, unsigned int timeout)
    : KxTcpServer(port, 0, nullptr), m_map(rootPath), m_timeout(timeout) {}

KxHttpServer::~KxHttpServer() { Stop(); }

void KxHttpServer::addHandler(const std::string& filename, KxHttpRequestHandler* handler) {
  m_map.addHandler(filename, handler);
}

void KxHttpServer::addHandler(const std::wstring& filename, KxHttpRequestHandler* handler) {
  m_map.addHandler(makeString(KxWString(filename)), handler);
}

KxTcpConnection* KxHttpServer::CreateConnection(KxTcpSocket* socket) {
  return std::make_unique<KxHttpRequest>(socket, m_map, nullptr, m_timeout).release();
}
