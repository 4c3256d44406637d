/*
 * Decodes a traced request that asks about several URLs: a count, then one record of ID, address
 * and URL for each, kept and printed in message order.
 */
#include "KxURLAllCatRequestEx.h"

#include "KxDALTReader.h"

KxURLAllCatRequestEx::KxURLAllCatRequestEx(const char* buffer, unsigned long size) : KxDALTMessage(buffer, size) {
  KxDALTReader r(buffer, size, 12);
  m_nCount = r.u16();
  // The index has the count's type and stops at 65535 at the latest, so it cannot wrap round.
  for (std::uint16_t i = 0; i < m_nCount; ++i) {
    UrlDest record;
    record.nID = r.u16();
    record.destIP = r.u32();
    record.url = r.text();
    // Derived from the text read, and taken before the record is moved into the list.
    record.nUrlLen = static_cast<std::uint16_t>(record.url.size());
    urldestRecords.push_back(std::move(record));
  }
  m_direction = kRequest;
}

KxURLAllCatRequestEx::~KxURLAllCatRequestEx() = default;

void KxURLAllCatRequestEx::presentBody(std::string& text, NameMap&, NameMap&) const {
  text += "\nNumber of URLs = " + std::to_string(m_nCount) + "\n";
  for (std::size_t i = 0; i < urldestRecords.size(); ++i) {
    const UrlDest& record = urldestRecords[i];
    // Each URL line is left open, so the next record closes it first; the newline after the loop
    // closes the last one.
    if (i > 0) text += "\n";
    text += "ID: " + std::to_string(record.nID) + "\n";
    text += "destination address: " + Address(record.destIP) + "\nURL = " + Text(record.url);
  }
  text += "\n";
}
