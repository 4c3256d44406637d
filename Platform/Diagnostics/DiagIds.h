#ifndef KSTR_DIAG_DIAGIDS_H
#define KSTR_DIAG_DIAGIDS_H

#include <string>

namespace kstr {
namespace diag {

// Well-known logger names.
constexpr char ROOT_ID[] = "";
constexpr char LOGGER_ID[] = "Logger";
constexpr char INSPECTOR_ID[] = "Inspector";

// Wide text made printable on narrow streams and inspection values (UTF-8;
// invalid code points become U+FFFD). A null pointer gives "".
std::string wide(const std::wstring& text);
std::string wide(const wchar_t* text);

}  // namespace diag
}  // namespace kstr

#endif
