/*
 * Makes wide text narrow by streaming it through KxWString; the pointer overload handles null
 * before using the string one.
 */
#include "DiagIds.h"

#include <sstream>

#include "KxWString.h"

namespace kstr {
namespace diag {

std::string wide(const std::wstring& text) {
  std::ostringstream out;
  out << KxWString(text);
  return out.str();
}

std::string wide(const wchar_t* text) { return text ? wide(std::wstring(text)) : std::string(); }

}  // namespace diag
}  // namespace kstr
