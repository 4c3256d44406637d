/*
 * Opens, uses and closes one client connection over TCP or UDP. Connect builds the socket and, for
 * TCP only, a buffered stream that refers to it; Send and Receive then act on that stream and do
 * nothing without one. Close undoes it in reverse, and both a failed Connect and the destructor go
 * through it.
 */
#include "KxBasicConnection.h"

#include <sys/socket.h>

#include "KxBStream.h"
#include "KxInetAddress.h"
#include "KxNetworkException.h"
#include "KxTcpTimeoutSocket.h"
#include "KxUdpSocket.h"

KxBasicConnection::KxBasicConnection() : m_isConnected(false) {}

KxBasicConnection::~KxBasicConnection() { Close(); }

void KxBasicConnection::SetSocket(KxSocket* socket) {
  m_socket.reset(socket);
  m_timeoutSocket = nullptr;
}

void KxBasicConnection::Connect(unsigned short port, const std::string& host, const KxTimePeriod& timeout, int kind) {
  if (m_socket || m_isConnected) {
    // On reuse the host, port, time-out and kind passed in are ignored.
    if (m_stream) m_stream->Reset();
    return;
  }
  try {
    KxInetAddress target(host, port, false);
    if (kind == UDP) {
      m_socket = std::make_unique<KxUdpSocket>(KxInetAddress(), target);
    } else {
      auto socket = std::make_unique<KxTcpTimeoutSocket>(timeout, timeout, timeout);
      socket->Connect(target);
      socket->SetNagleEnabled(false);
      // Taken before the move, which leaves the local pointer null; m_socket keeps ownership.
      m_timeoutSocket = socket.get();
      m_socket = std::move(socket);
      m_stream = std::make_unique<KxBStream>(*m_socket);
    }
    m_isConnected = true;
  } catch (const KxNetworkException& e) {
    Close();
    throw KxNetworkException(e.what(), e.GetOsErrno());
  }
}

void KxBasicConnection::Send() {
  if (m_stream) m_stream->Flush();
}

void KxBasicConnection::Receive(const KxTimePeriod&) {
  if (m_stream) m_stream->Reset();
}

void KxBasicConnection::DiscardInput() {
  if (m_stream) m_stream->Reset();
  if (!m_socket || !m_socket->IsOpen()) return;
  char scratch[4096];
  // Without blocking, recv gives -1 once nothing is queued and 0 once the peer has closed, so
  // either ends the loop.
  while (::recv(m_socket->GetHandle(), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
}

void KxBasicConnection::SetReadTimeout(const KxTimePeriod& timeout) {
  if (m_timeoutSocket) m_timeoutSocket->SetReadTimeout(timeout);
}

bool KxBasicConnection::ReadTimedOut() const { return m_timeoutSocket && m_timeoutSocket->ReadTimedOut(); }

KxBStream& KxBasicConnection::GetStream() {
  if (!m_stream) throw KxNetworkException("There is no stream on this connection", 0);
  return *m_stream;
}

void KxBasicConnection::Close() {
  if (!m_socket) return;
  // The stream goes first: it writes out what it holds into a live socket.
  m_stream.reset();
  // Through the socket's own Close: a time-out socket wakes a waiting read.
  m_socket->Close();
  m_socket.reset();
  m_timeoutSocket = nullptr;
  m_isConnected = false;
}
