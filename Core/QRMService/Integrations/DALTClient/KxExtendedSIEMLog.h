#ifndef KXEXTENDEDSIEMLOG_H
#define KXEXTENDEDSIEMLOG_H

#include <cstdint>
#include <string>

#include "KxExtendedLog.h"
#include "KxInetAddress.h"

// SIEM data (type 4). Data: u16 protocol version, server status, proxy status,
// client source port, client destination port; the proxy source address
// (16 bytes); u16 proxy source port; strings user agent and X-Forwarded-For.
// The port follows the address on the wire, though it comes first here.
class KxExtendedSIEMLog : public KxExtendedLog {
 public:
  KxExtendedSIEMLog() : KxExtendedLog(eSIEM) {}
  // Decodes a record read as generic. Throws (a C string)
  // "Invalid KxExtendedSIEMLog Record Type"
  // when its type is another.
  explicit KxExtendedSIEMLog(const KxExtendedLog& source);
  ~KxExtendedSIEMLog() override = default;

  int Decode() override;
  int Encode() override;

  std::uint16_t m_protocolVersion = 0;
  std::uint16_t m_serverStatusCode = 0;
  std::uint16_t m_proxyStatusCode = 0;
  std::uint16_t m_clientSourcePort = 0;
  std::uint16_t m_clientDestinationPort = 0;
  std::uint16_t m_proxySourcePort = 0;
  KxInetAddress m_proxySourceIp;
  std::string m_userAgent;
  std::string m_xForwardFor;
};

#endif
