#ifndef KXSERVERSTATUSRESPONSE_H
#define KXSERVERSTATUSRESPONSE_H

#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

// Trace decoder of the Response of type 128 (server status).
// Body parsed in the constructor (throws when it reaches past the traced
// bytes); direction 1.
class KxServerStatusResponse : public KxDALTMessage {
 public:
  KxServerStatusResponse(const char* buffer, unsigned long size);
  ~KxServerStatusResponse() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 private:
  std::uint16_t m_statusCode = 0;
};

#endif
