#include "KxHttpPageFunctions.h"

#include "EscapeControlBytes.h"
#include "KxBStream.h"
#include "KxBlockServerConfig.h"
#include "KxHttpBlockPageHandler.h"

void GetOKHeader(KxBStream& out) {
  out << "HTTP/1.0 200 OK\r\n"
      << "Content-Type: text/html; charset=" << KxHttpBlockPageHandler::Itself().getBlockPageCharSet() << "\r\n\r\n";
}

void GetMovedHeader(KxBStream& out, const std::string& url) {
  out << "HTTP/1.0 302 Moved\r\n"
      << "Location: " << EscapeControlBytes(url) << "\r\n\r\n";
}

unsigned long GetBlockEntryId(KxHttpRequest& request) { return KxHttpBlockPageHandler::ReadSessionId(request); }

bool GetCustomUrlConfig(const std::string& protocol, std::string& url, bool& useDefault) {
  const KxBlockServerConfig* config = KxBlockServerConfig::Published();
  return config != nullptr && config->GetCustomPage(protocol, url, useDefault);
}
