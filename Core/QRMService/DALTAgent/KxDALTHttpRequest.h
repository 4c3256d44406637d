#ifndef KXDALTHTTPREQUEST_H
#define KXDALTHTTPREQUEST_H

#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

class KxDALTReader;

// What the HTTP lookup requests (plain and dynamic) begin with: reserved
// word, source and destination IPv4 addresses, site id, method, HTTP
// version and URL.
class KxDALTHttpRequest : public KxDALTMessage {
 public:
  ~KxDALTHttpRequest() override;

 protected:
  KxDALTHttpRequest(const char* buffer, unsigned long size);
  void ReadHead(KxDALTReader& reader);
  // "\nSource Address = ...\nDestination Address = ...\n".
  void PresentAddresses(std::string& text) const;

  std::uint32_t m_reserved = 0;
  std::uint32_t m_sourceAddress = 0;
  std::uint32_t m_destAddress = 0;
  std::uint32_t m_siteID = 0;
  std::string m_method;
  std::string m_version;  // the HTTP version text
  std::string m_url;
};

#endif
