/*
 * Answers a request for the categories of an IPv4 address. The body is copied into memory,
 * readRequest parses it into members, findCategories turns those into a category list, and
 * writeResponse serialises that list onto the connection's stream. The steps share state through
 * the members, so they must run in this order.
 */
#include "KxDALTIpCategory.h"

#include <string>

#include "KxBStream.h"
#include "KxCategoryAgent.h"
#include "KxDALTCatList.h"
#include "KxDALTConnection.h"
#include "KxException.h"
#include "KxStringDevice.h"
#include "KxUrl.h"

int KxDALTIpCategory::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  std::string copy;
  stream.ReadString(copy, header.getRequestBodyLength());
  KxStringDevice device(copy);
  KxBStream body(device);
  const int status = readRequest(body, header);
  if (status != KxDALTHeader::DALT_NO_ERROR) {
    // A rejected body is answered with its status and a body length of 0, and no category lookup
    // is made.
    header.writeResponseHeader(stream, static_cast<KxDALTHeader::daltStatus>(status), 0);
    return status;
  }
  findCategories();
  return writeResponse(stream, header);
}

int KxDALTIpCategory::readRequest(KxBStream& stream, KxDALTHeader&) {
  m_connection->readIpCategoryRequest();
  std::uint16_t reserved = 0;
  std::uint16_t length = 0;
  stream >> m_ipAddr >> reserved >> length;
  if (length == 0 || length > s_MAX_URL_LENGTH) return KxDALTHeader::INVALID_REQUEST;
  std::string url;
  stream.ReadString(url, length);
  setUrl(std::move(url));
  return KxDALTHeader::DALT_NO_ERROR;
}

void KxDALTIpCategory::findCategories() {
  KxUrl url(m_destAddr);
  url.getIpAddressReference().Set(0, m_ipAddr, false);
  m_connection->getCategoriesForIp();
  KxCategoryAgent* agent = KxCategoryAgent::itself();
  if (!agent) throw KxException("KxDALTIpCategory: no category agent");
  std::vector<cKXCategory> categories;
  agent->getCategoriesForIp(url, categories);
  // The agent fills a local list first, so a throw leaves the member as it was, and a success
  // replaces earlier results instead of adding to them.
  m_categories.swap(categories);
}

int KxDALTIpCategory::writeResponse(KxBStream& stream, KxDALTHeader& header) {
  m_connection->writeIpCategoryResponse();
  std::string body;
  KxDALTCatList::AppendCategories(body, m_categories);
  return KxDALTBody::writeResponse(stream, header, body, KxDALTHeader::DALT_NO_ERROR);
}
