#ifndef KXURLLOOKUPRESPONSEEX_H
#define KXURLLOOKUPRESPONSEEX_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "KxDALTMessage.h"

// Trace decoder of the response of types 131 and 137 (URL lookup with
// category and keyword). Body parsed in the constructor (throws when it
// reaches past the traced bytes); direction 1.
class KxURLLookupResponseEx : public KxDALTMessage {
 public:
  KxURLLookupResponseEx(const char* buffer, unsigned long size);
  ~KxURLLookupResponseEx() override;

  void presentBody(std::string& text, NameMap& dispMap, NameMap& lookupMap) const override;

 protected:
  // Where the keyword ends (a derived layout continues there).
  std::size_t m_parsedTo = 0;

 private:
  std::uint16_t m_lookupCode = 0;
  std::uint16_t m_lookupDescCode = 0;
  std::uint16_t m_catNumber = 0;
  std::uint16_t m_messageLength = 0;  // of the message text
  std::string m_messageString;
  std::uint16_t m_keywordLength = 0;
  std::string m_keywordString;
};

#endif
