#include "KxUdpConnection.h"

#include "KxServerPrint.h"
#include "KxUdpCriticalSection.h"
#include "KxUdpServer.h"

KxUdpConnection::KxUdpConnection() { m_buffer[0] = '\0'; }

KxUdpConnection::~KxUdpConnection() { Unregister(); }

void KxUdpConnection::Unregister() {
  if (KxUdpServer* server = m_server.exchange(nullptr)) server->CloseConnection(this);
}

void KxUdpConnection::Read(KxUdpSocket& socket) {
  m_socket = &socket;
  m_bufferLength = 0;
  m_buffer[0] = '\0';
  const ssize_t n = KxUdpCriticalSection::Itself().RecvFrom(socket, m_address, m_buffer, kMaxDatagram);
  m_bufferLength = n < 0 ? 0 : static_cast<size_t>(n);
  m_buffer[m_bufferLength] = '\0';
}

bool KxUdpConnection::ReadQueued(KxUdpSocket& socket) {
  m_socket = &socket;
  m_bufferLength = 0;
  m_buffer[0] = '\0';
  const ssize_t n = KxUdpCriticalSection::Itself().RecvQueued(socket, m_address, m_buffer, kMaxDatagram);
  if (n < 0) return false;
  m_bufferLength = static_cast<size_t>(n);
  m_buffer[m_bufferLength] = '\0';
  return true;
}

void KxUdpConnection::Send(const char* buffer, size_t bufferLength) {
  if (!m_socket) return;
  KxUdpCriticalSection::Itself().SendTo(*m_socket, m_address, buffer, bufferLength);
}

void KxUdpConnection::HandleInspection(kstr::diag::KxInspector& inspector) {
  KxServerPrint::ReportDetails(*this, inspector, "DALTUdpConnection");
}

void KxUdpConnection::PrintSelf(std::ostream&, PrintSelfLevel) {}
