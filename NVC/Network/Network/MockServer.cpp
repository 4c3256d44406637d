#include "MockServer.h"

#include <boost/thread/thread.hpp>

#include "KxInetAddress.h"
#include "KxNetworkException.h"
#include "KxTcpTimeoutSocket.h"

MockServer::MockServer(const std::string& host, KxTimePeriod timeout, const std::string& response)
    : m_response(response), m_timeout(timeout) {
  KxInetAddress address(host, 0, false);
  m_sock = std::make_unique<KxTcpTimeoutSocket>(address, timeout, timeout, timeout, true);
  m_sock->Bind();
  // Listening at once: a client started right after Run must not be refused
  // before the thread gets going.
  m_sock->Listen(5);
}

MockServer::~MockServer() {
  // The served thread uses the socket: let it end (within the time-out)
  // rather than leave it running over a freed object.
  try {
    Wait();
  } catch (...) {
  }
  if (m_sock) m_sock->Close();
}

std::uint16_t MockServer::GetPort() const { return m_sock->GetLocalAddress().GetPort(); }

void MockServer::RunSynchronously() {
  m_sock->Listen(5);
  KxTcpSocket connection;
  struct Closer {
    KxTcpSocket& socket;
    ~Closer() { socket.Close(); }
  } closer{connection};

  if (!m_sock->Accept(connection, m_timeout)) throw KxNetworkException("Accept timed out", ETIMEDOUT);
  char buffer[2048];
  if (connection.Read(buffer, sizeof buffer - 1, m_timeout) < 0)
    throw KxNetworkException("Read failed: " + std::to_string(errno));
  // Every byte of the reply, even when the system takes it in pieces.
  connection.WriteExactly(m_response.data(), m_response.size());
}

void MockServer::Run() {
  m_listenThread = std::make_unique<boost::thread>([this] {
    try {
      RunSynchronously();
    } catch (...) {
      // No client or a broken one: the thread just ends.
    }
  });
}

void MockServer::Wait() {
  if (!m_listenThread) return;
  m_listenThread->join();
  m_listenThread.reset();
}
