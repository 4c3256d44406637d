#ifndef KXDALTIPCATEGORY_H
#define KXDALTIPCATEGORY_H

#include <cstdint>
#include <string>
#include <vector>

#include "KxDALTBody.h"
#include "cKXCategory.h"

// Type 140: the categories the master database holds for an IPv4 address
// (with the URL sent beside it). The body is taken whole off the connection
// first and parsed from memory, so the stream is past the message whatever
// its fields say.
class KxDALTIpCategory : public KxDALTBody {
 public:
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override;
  // INVALID_REQUEST for a URL of 0 or over 16384 bytes.
  virtual int readRequest(KxBStream& stream, KxDALTHeader& header);
  virtual int writeResponse(KxBStream& stream, KxDALTHeader& header);
  virtual void setUrl(std::string url) { m_destAddr = std::move(url); }
  virtual void findCategories();

 private:
  std::vector<cKXCategory> m_categories;
  std::string m_destAddr;
  std::uint32_t m_ipAddr = 0;
};

#endif
