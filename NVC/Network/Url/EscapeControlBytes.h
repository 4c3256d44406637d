#ifndef ESCAPECONTROLBYTES_H
#define ESCAPECONTROLBYTES_H

#include <string>
#include <string_view>

// Returns `text` with every byte below 0x20, and 0x7F, written as "%" and two
// upper-case hex digits; every other byte ("%" and bytes above 0x7F included)
// stays as it is. Keeps outside text from adding lines to a line protocol or
// a header while a well-formed URL passes unchanged.
std::string EscapeControlBytes(std::string_view text);
// The same, appended to `out`.
void AppendEscapedControlBytes(std::string& out, std::string_view text);

#endif
