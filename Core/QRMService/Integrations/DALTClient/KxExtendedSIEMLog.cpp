#include "KxExtendedSIEMLog.h"

#include "KxBStream.h"
#include "KxDALTRequest.h"
#include "KxException.h"
#include "KxLogString.h"
#include "KxStringDevice.h"

KxExtendedSIEMLog::KxExtendedSIEMLog(const KxExtendedLog& source) : KxExtendedLog(eSIEM) {
  ConvertFrom(source, "Invalid KxExtendedSIEMLog Record Type");
  if (!m_theData.empty()) Decode();
}

int KxExtendedSIEMLog::Decode() {
  KxStringDevice device(m_theData);
  KxBStream in(device);
  try {
    m_userAgent.clear();
    m_xForwardFor.clear();
    in >> m_protocolVersion >> m_serverStatusCode >> m_proxyStatusCode >> m_clientSourcePort >>
        m_clientDestinationPort;
    KxDALTRequest::RecieveIpAddress(in, m_proxySourceIp);
    in >> m_proxySourcePort;
    KxLogString::Read(in, m_userAgent);
    KxLogString::Read(in, m_xForwardFor);
  } catch (const KxStreamException&) {
    return 0;
  }
  return 1;
}

int KxExtendedSIEMLog::Encode() {
  std::string data;
  KxStringDevice device(data);
  KxBStream out(device);
  out << m_protocolVersion << m_serverStatusCode << m_proxyStatusCode << m_clientSourcePort
      << m_clientDestinationPort;
  KxDALTRequest::SendIpAddress(m_proxySourceIp, out);
  out << m_proxySourcePort;
  KxLogString::Write(out, m_userAgent);
  KxLogString::Write(out, m_xForwardFor);
  out.Flush();
  m_theData.swap(data);
  return 1;
}
