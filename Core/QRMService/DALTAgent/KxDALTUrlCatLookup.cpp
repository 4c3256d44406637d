/*
 * Answers a single-URL category query: it reads the address and URL, checks the lengths against
 * the header, asks the category agent and writes two words, the category number and a zero. A
 * length mismatch is refused before the URL is read.
 */
#include "KxDALTUrlCatLookup.h"

#include <cstdint>
#include <string>

#include "KxBStream.h"
#include "KxCategoryAgent.h"
#include "KxDALTConnection.h"
#include "KxException.h"
#include "KxUrl.h"

int KxDALTUrlCatLookup::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  m_connection->readUrlCatLookupRequest();
  std::uint32_t address = 0;
  std::uint16_t length = 0;
  stream >> address >> length;
  const bool padded = length % 2 == 1 && header.getVersion() == KxDALTHeader::s_paddingVersion;
  const std::size_t bodyLength = header.getRequestBodyLength();
  // The fixed fields take 6 bytes, 4 for the address and 2 for the length. A URL of 5 bytes thus
  // needs a body of 11, or 12 with the pad byte at the padding version; a URL of 4 bytes must have
  // exactly 10.
  const bool withPad = padded && bodyLength == length + 7u;
  if (bodyLength != length + 6u && !withPad) {
    header.writeResponseHeader(stream, KxDALTHeader::INVALID_REQUEST, 0);
    return KxDALTHeader::INVALID_REQUEST;
  }
  std::string text;
  stream.ReadString(text, length);
  if (withPad) {
    std::string pad;
    // The pad is read only to move the stream past it; it never becomes part of the URL.
    stream.ReadString(pad, 1);
  }
  KxUrl url(text);
  url.getIpAddressReference().Set(0, address, false);

  m_connection->categoryLookup();
  KxCategoryAgent* agent = KxCategoryAgent::itself();
  if (!agent) throw KxException("KxDALTUrlCatLookup: no category agent");
  KxCategoryAgent::Categories_t categories;
  KxUrl embedded;
  bool safeSearch = false, recommend = false, securityOverride = false;
  agent->lookup(url, categories, embedded, safeSearch, recommend, securityOverride, 0, nullptr);
  const std::uint16_t number = categories.empty() ? 0 : static_cast<std::uint16_t>(categories.front().getNumber());

  m_connection->writeUrlCatLookupResponse();
  std::string body;
  AppendWord(body, number);
  AppendWord(body, 0);
  return writeResponse(stream, header, body, KxDALTHeader::DALT_NO_ERROR);
}
