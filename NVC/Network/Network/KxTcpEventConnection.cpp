/*
 * Supplies an event connection's defaults: inspection reports what PrintSelf writes, which is
 * nothing until a derived class overrides it.
 */
#include "KxTcpEventConnection.h"

#include "KxServerPrint.h"

KxTcpEventConnection::~KxTcpEventConnection() = default;

void KxTcpEventConnection::HandleInspection(kstr::diag::KxInspector& inspector) {
  KxServerPrint::ReportDetails(*this, inspector, "DALTTcpConnection");
}

void KxTcpEventConnection::PrintSelf(std::ostream&, PrintSelfLevel) {}
