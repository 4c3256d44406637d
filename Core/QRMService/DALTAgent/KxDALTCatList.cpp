/*
 * Answers with the numbers of the categories that the category agent lists, as a count followed by
 * one word each. The encoding is a separate function so that another message type can reuse it.
 */
#include "KxDALTCatList.h"

#include <cstdint>

#include "KxBStream.h"
#include "KxCategoryAgent.h"
#include "KxDALTConnection.h"
#include "KxException.h"

void KxDALTCatList::AppendCategories(std::string& body, const std::vector<cKXCategory>& categories) {
  // Two bytes for the count and two per category. The largest list that fits a reply is 32,760
  // categories, or 65,522 bytes.
  body.reserve(body.size() + 2 + 2 * categories.size());
  // A count that does not fit is refused by the reply's length check.
  AppendWord(body, static_cast<std::uint16_t>(categories.size()));
  for (const cKXCategory& c : categories) AppendWord(body, static_cast<std::uint16_t>(c.getNumber()));
}

int KxDALTCatList::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  KxCategoryAgent* agent = KxCategoryAgent::itself();
  if (!agent) throw KxException("KxDALTCatList: no category agent");
  KxCategoryAgent::Categories_t categories;
  agent->getCategoryList(categories);
  m_connection->writeCatListResponse();
  std::string body;
  AppendCategories(body, categories);
  return writeResponse(stream, header, body, KxDALTHeader::DALT_NO_ERROR);
}
