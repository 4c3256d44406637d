/*
 * Holds one datagram at a time for a receiver thread: Take copies it in with its sender, the
 * derived Run reads it, and Send answers whatever m_address then holds, through the batch or the
 * socket.
 */
#include "KxUdpConnection.h"

#include <cstring>

#include "KxServerPrint.h"
#include "KxUdpReplyBatch.h"
#include "KxUdpSocket.h"
#include "KxUdpServer.h"

KxUdpConnection::KxUdpConnection() { m_buffer[0] = '\0'; }

KxUdpConnection::~KxUdpConnection() { Unregister(); }

void KxUdpConnection::Unregister() {
  // The exchange gives the pointer to one caller only, so a second Unregister finds null and
  // leaves the server alone.
  if (KxUdpServer* server = m_server.exchange(nullptr)) server->CloseConnection(this);
}

void KxUdpConnection::Take(const char* data, size_t length, const KxInetAddress& sender, KxUdpSocket& socket) {
  m_socket = &socket;
  // 5000 bytes become 4095, leaving the last byte of m_buffer for the NUL.
  m_bufferLength = length < kMaxDatagram ? length : kMaxDatagram;
  std::memcpy(m_buffer, data, m_bufferLength);
  m_buffer[m_bufferLength] = '\0';
  m_address = m_bufferLength == 0 ? KxInetAddress() : sender;
}

void KxUdpConnection::Send(const char* buffer, size_t bufferLength) {
  if (m_replies) m_replies->Add(m_address, buffer, bufferLength);
  else if (m_socket) m_socket->WriteTo(m_address, buffer, bufferLength);
}

void KxUdpConnection::HandleInspection(kstr::diag::KxInspector& inspector) {
  KxServerPrint::ReportDetails(*this, inspector, "DALTUdpConnection");
}

void KxUdpConnection::PrintSelf(std::ostream&, PrintSelfLevel) {}
