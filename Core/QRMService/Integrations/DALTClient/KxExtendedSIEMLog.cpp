/*
 * Converts the SIEM fields to and from raw data that has no field tags. Only position tells the
 * values apart, so Decode and Encode must list the same fields in the same order.
 */
#include "KxExtendedSIEMLog.h"

#include "KxBStream.h"
#include "KxDALTRequest.h"
#include "KxLogString.h"

KxExtendedSIEMLog::KxExtendedSIEMLog(const KxExtendedLog& source) : KxExtendedLog(eSIEM) {
  ConvertFrom(source, "Invalid KxExtendedSIEMLog Record Type");
  if (!m_theData.empty()) Decode();
}

int KxExtendedSIEMLog::Decode() {
  return DecodeWith([this](KxBStream& in) {
    // Both strings are emptied before the first read, so data that ends early does not leave old
    // texts beside new numbers.
    m_userAgent.clear();
    m_xForwardFor.clear();
    in >> m_protocolVersion >> m_serverStatusCode >> m_proxyStatusCode >> m_clientSourcePort >>
        m_clientDestinationPort;
    KxDALTRequest::RecieveIpAddress(in, m_proxySourceIp);
    in >> m_proxySourcePort;
    KxLogString::Read(in, m_userAgent);
    KxLogString::Read(in, m_xForwardFor);
  });
}

int KxExtendedSIEMLog::Encode() {
  return EncodeWith([this](KxBStream& out) {
    out << m_protocolVersion << m_serverStatusCode << m_proxyStatusCode << m_clientSourcePort
        << m_clientDestinationPort;
    KxDALTRequest::SendIpAddress(m_proxySourceIp, out);
    out << m_proxySourcePort;
    KxLogString::Write(out, m_userAgent);
    KxLogString::Write(out, m_xForwardFor);
  });
}
