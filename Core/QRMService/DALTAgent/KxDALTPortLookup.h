#ifndef KXDALTPORTLOOKUP_H
#define KXDALTPORTLOOKUP_H

#include <cstdint>

#include "KxDALTBody.h"
#include "KxInetAddress.h"
#include "KxLogger.h"
#include "KxProtocolResult.h"
#include "KxUser.h"

// Type 160: may a non-HTTP connection (protocol id, port, IPv4 source and
// destination) pass? The policy agent's protocol lookup decides for the
// source's user. A body that ends early is reported with the field it was
// at and answers nothing (INVALID_REQUEST).
class KxDALTPortLookup : public KxDALTBody {
 public:
  KxDALTPortLookup();

  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;
  virtual int ReadRequest(KxBStream& stream, KxDALTHeader& header);
  // ERROR_ON_WRITE when the reply could not be written.
  virtual int WriteResponse(KxBStream& stream, KxDALTHeader& header);

 protected:
  // Reads the fields, with 16-byte addresses when `v6`; reports a failure
  // under `prefix` on `logger`.
  int ReadFields(KxBStream& stream, bool v6, const char* prefix, const kstr::diag::KxLogger& logger);
  void Report(const std::string& text, const kstr::diag::KxLogger& logger);

  std::uint32_t m_siteID = 0;
  std::uint16_t m_transportType = 0;
  std::uint16_t m_port = 0;
  KxInetAddress m_srcAddr;
  KxInetAddress m_destAddr;
  std::int16_t m_protocolID = 0;
  KxUser m_user;
  KxProtocolResult m_myLkupRslt;
  kstr::diag::KxLogger m_logger{"FilteringService.DALT"};
};

#endif
