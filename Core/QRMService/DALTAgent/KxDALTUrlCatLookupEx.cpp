/*
 * Answers a batch of URL lookups in one message. HandleBatch reads an entry, has LookupOne
 * categorise it and keeps the result, and writes the reply only after the last entry; subclasses
 * vary the address width or override LookupOne. One bad entry therefore discards the results
 * already gathered, and no partial reply goes out.
 */
#include "KxDALTUrlCatLookupEx.h"

#include <cstdint>
#include <string>
#include <utility>

#include "KxBStream.h"
#include "KxCategoryAgent.h"
#include "KxDALTConnection.h"
#include "KxDALTRequest.h"
#include "KxException.h"
#include "KxInetAddress.h"
#include "KxUrl.h"

int KxDALTUrlCatLookupEx::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  return HandleBatch(stream, header, 4);
}

void KxDALTUrlCatLookupEx::LookupOne(KxUrl& url, std::vector<cKXCategory>& categories) {
  KxCategoryAgent* agent = KxCategoryAgent::itself();
  if (!agent) throw KxException("KxDALTUrlCatLookupEx: no category agent");
  agent->lookupCategoriesOnly(url, categories, nullptr);
}

int KxDALTUrlCatLookupEx::HandleBatch(KxBStream& stream, KxDALTHeader& header, std::size_t addressBytes) {
  m_connection->readUrlCatLookupRequest();
  std::uint16_t count = 0;
  stream >> count;
  const std::size_t bodyLength = header.getRequestBodyLength();
  // Counts the body bytes claimed so far, starting with the 2 of the entry count.
  std::size_t running = 2;
  std::vector<std::pair<std::uint16_t, std::vector<cKXCategory>>> results;
  results.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint16_t id = 0;
    KxInetAddress address;
    std::uint32_t v4 = 0;
    std::uint16_t length = 0;
    stream >> id;
    if (addressBytes == 16) {
      KxDALTRequest::RecieveIpAddress(stream, address);
    } else {
      stream >> v4;
    }
    stream >> length;
    // The 4 covers the id and the length word. An IPv4 entry with a 10-byte URL adds 4 + 4 + 10 =
    // 18, so a batch of one needs a body of at least 20. The test comes before the URL is read, so
    // a false length cannot pull in bytes beyond the body.
    running += 4 + addressBytes + length;
    if (running > bodyLength) {
      header.writeResponseHeader(stream, KxDALTHeader::INVALID_REQUEST, 0);
      return KxDALTHeader::INVALID_REQUEST;
    }
    std::string text;
    stream.ReadString(text, length);
    KxUrl url(text);
    if (addressBytes == 16) {
      url.setIpAddress(address);
    } else {
      url.getIpAddressReference().Set(0, v4, false);
    }
    m_connection->categoryLookup();
    std::vector<cKXCategory> categories;
    LookupOne(url, categories);
    results.emplace_back(id, std::move(categories));
  }
  m_connection->writeUrlCatResponseEx();
  std::string body;
  body.reserve(256);
  AppendWord(body, static_cast<std::uint16_t>(results.size()));
  for (const auto& result : results) {
    AppendWord(body, result.first);
    AppendWord(body, static_cast<std::uint16_t>(result.second.size()));
    for (const cKXCategory& c : result.second) AppendWord(body, static_cast<std::uint16_t>(c.getNumber()));
    // A zero word closes each entry: id 7 with categories 5 and 9 is written as 7, 2, 5, 9, 0.
    AppendWord(body, 0);
  }
  return writeResponse(stream, header, body, KxDALTHeader::DALT_NO_ERROR);
}
