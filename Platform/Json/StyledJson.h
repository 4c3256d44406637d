#ifndef KSTR_JSON_STYLEDJSON_H
#define KSTR_JSON_STYLEDJSON_H

#include <json/value.h>

#include <string>

namespace kstr {
namespace json {

// The styled text of `value` as every program of the system writes it:
// members in ascending key order, nested values indented by three blanks,
// " : " between name and value, non-ASCII text as raw UTF-8, and one final
// line feed ("null\n" for an empty value). The library's own toStyledString
// indents with a tab and escapes non-ASCII, so nothing of ours calls it.
std::string StyledText(const Json::Value& value);

}  // namespace json
}  // namespace kstr

#endif
