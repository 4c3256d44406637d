/*
 * Walks the text from comma to comma, trimming and looking up each item, and drops the bits
 * gathered so far at the first bad one.
 */
#include "KxBitmapConverter.h"

#include "KxUTF8String.h"

namespace {

const wchar_t kBlanks[] = L" \t\r\n";

}  // namespace

unsigned long KxBitmapConverter::StringToBitmap(const std::string& text) const {
  KxWString wide = makeWideString(text);
  unsigned long mask = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = wide.find(L',', start);
    KxWString item(wide.substr(start, end == KxWString::npos ? KxWString::npos : end - start));
    std::size_t first = item.find_first_not_of(kBlanks);
    // This also catches a trailing comma: "a," leaves an empty last item, so the result is 0.
    if (first == KxWString::npos) return 0;
    item = KxWString(item.substr(first, item.find_last_not_of(kBlanks) - first + 1));
    bool found = false;
    for (std::size_t i = 0; i < m_count; ++i) {
      if (item.CompareToNonCaseSensitive(KxWString(m_table[i].name)) == 0) {
        // Values 0 and 3 give 1 | 8 = 9.
        mask |= 1UL << m_table[i].value;
        found = true;
        break;
      }
    }
    if (!found) return 0;
    if (end == KxWString::npos) return mask;
    start = end + 1;
  }
}
