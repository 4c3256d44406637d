#ifndef KXLOGEXREQUEST_H
#define KXLOGEXREQUEST_H

#include <cstdint>
#include <string>

#include "KxDALTLogRequest.h"

// Trace decoder of the request of type 164 (extended log); pad bytes as in
// KxDALTLogRequest. Body parsed in the constructor (throws when it reaches
// past the traced bytes); direction 0.
class KxLogExRequest : public KxDALTLogRequest {
 public:
  KxLogExRequest(const char* buffer, unsigned long size);
  ~KxLogExRequest() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint32_t m_time = 0;
  std::uint32_t m_sourceAddress = 0;
  std::uint32_t m_destAddress = 0;
  std::uint16_t m_resultType = 0;
  std::uint16_t m_lookupCode = 0;
  std::uint16_t m_lookupDescCode = 0;
  std::uint16_t m_catNumber = 0;
  std::uint16_t m_port = 0;
  std::uint16_t m_protocolID = 0;
  std::uint16_t m_transportType = 0;
  std::uint16_t m_reserved = 0;
};

#endif
