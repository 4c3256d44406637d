#ifndef KXLOGURLREQUEST_H
#define KXLOGURLREQUEST_H

#include <cstdint>
#include <string>

#include "KxDALTLogRequest.h"

// Trace decoder of the request of type 132 (URL log); pad bytes as in
// KxDALTLogRequest. Body parsed in the constructor (throws when it reaches
// past the traced bytes); direction 0.
class KxLogURLRequest : public KxDALTLogRequest {
 public:
  KxLogURLRequest(const char* buffer, unsigned long size);
  ~KxLogURLRequest() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint32_t m_time = 0;
  std::uint16_t m_serviceType = 0;
  std::uint16_t m_reserved1 = 0;
  std::uint32_t m_sourceAddress = 0;
  std::uint32_t m_destAddress = 0;
  std::uint16_t m_lookupCode = 0;
  std::uint16_t m_lookupDescCode = 0;
  std::uint16_t m_catNumber = 0;
  std::uint16_t m_reserved2 = 0;
};

#endif
