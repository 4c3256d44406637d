/*
 * Takes a connection out of its server's registry and reports its details to an inspector.
 */
#include "KxTcpConnection.h"

#include "KxServerPrint.h"
#include "KxTcpServer.h"

KxTcpConnection::~KxTcpConnection() { Unregister(); }

void KxTcpConnection::Unregister() {
  // The atomic exchange yields the pointer once, so a derived destructor's call and the base's
  // cannot both reach CloseConnection.
  if (KxTcpServer* server = m_server.exchange(nullptr)) server->CloseConnection(this);
}

void KxTcpConnection::HandleInspection(kstr::diag::KxInspector& inspector) {
  KxServerPrint::ReportDetails(*this, inspector, "DALTTcpConnection");
}

void KxTcpConnection::PrintSelf(std::ostream&, PrintSelfLevel) {}
