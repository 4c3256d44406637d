/*
 * Decodes a traced response that lists the categories of several URLs. Each record has its own
 * category count, so the next record can be found only by reading the current one to its end.
 */
#include "KxURLAllCatResponseEx.h"

#include "KxDALTReader.h"

KxURLAllCatResponseEx::KxURLAllCatResponseEx(const char* buffer, unsigned long size)
    : KxDALTMessage(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  m_nCount = r.u16();
  for (std::uint16_t i = 0; i < m_nCount; ++i) {
    UrlCatRes record;
    record.nID = r.u16();
    record.nCat = r.u16();
    // A record with 3 categories takes 12 bytes: 2 for the ID, 2 for the count, 6 for the
    // categories and 2 for the terminator.
    for (std::uint16_t k = 0; k < record.nCat; ++k) record.cats.push_back(r.u16());
    r.skip(2);  // the record's terminator
    urlCats.push_back(std::move(record));
  }
  m_direction = kResponse;
}

KxURLAllCatResponseEx::~KxURLAllCatResponseEx() = default;

void KxURLAllCatResponseEx::presentBody(std::string& text, NameMap&, NameMap&) const {
  text += "\nNumber of URLs: " + std::to_string(m_nCount) + "\n\n";
  for (const UrlCatRes& record : urlCats) {
    text += "ID: " + std::to_string(record.nID) + "\n";
    text += "Number of Categories: " + std::to_string(record.nCat) + "\n";
    // Printed even when the record has no categories.
    text += "Categories:\n";
    for (std::uint16_t category : record.cats) text += std::to_string(category) + "\n";
  }
  text += "\n";
}
