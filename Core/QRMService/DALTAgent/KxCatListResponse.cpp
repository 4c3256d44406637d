/*
 * Decodes a traced category list reply: the constructor reads a count and then that many 16-bit
 * numbers into an array, which presentBody prints one per line.
 */
#include "KxCatListResponse.h"

#include "KxDALTReader.h"

KxCatListResponse::KxCatListResponse(const char* buffer, unsigned long size) : KxDALTMessage(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  m_numCats = r.u16();
  for (std::uint16_t i = 0; i < m_numCats; ++i) m_catArray.push_back(static_cast<std::int16_t>(r.u16()));
  m_direction = kResponse;
}

KxCatListResponse::~KxCatListResponse() = default;

void KxCatListResponse::presentBody(std::string& text, NameMap&, NameMap&) const {
  text += "\nCategory Numbers:\n";
  for (std::int16_t category : m_catArray) text += std::to_string(category) + "\n";
}
