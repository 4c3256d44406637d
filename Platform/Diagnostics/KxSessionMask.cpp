#include "KxSessionMask.h"

#include <cctype>

namespace {

constexpr char kName[] = "kx-session";
constexpr char kValue[] = "value=";
// How far after a field's name its value attribute is looked for.
constexpr std::size_t kFieldReach = 64;

// Where `word` (lower case) begins in data[from, to), any letter case; `to`
// when nowhere.
std::size_t WordAt(const char* data, std::size_t from, std::size_t to, const char* word, std::size_t length) {
  for (std::size_t i = from; i + length <= to; ++i) {
    std::size_t k = 0;
    while (k < length && std::tolower(static_cast<unsigned char>(data[i + k])) == word[k]) ++k;
    if (k == length) return i;
  }
  return to;
}

// Ends a query value: '&', a blank or control byte, a quote, '<', '>', '#'.
bool EndsValue(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x21 || u == 0x7f || c == '&' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '#';
}

}  // namespace

bool KxSessionMask::Find(const char* data, std::size_t size) {
  return WordAt(data, 0, size, kName, sizeof kName - 1) != size;
}

bool KxSessionMask::Apply(char* data, std::size_t size) {
  bool masked = false;
  std::size_t at = WordAt(data, 0, size, kName, sizeof kName - 1);
  while (at != size) {
    at += sizeof kName - 1;
    if (at < size && data[at] == '=') {
      ++at;  // a query's value
    } else if (at < size && (data[at] == '"' || data[at] == '\'')) {
      // A form field: its value attribute follows within the tag.
      const std::size_t reach = size - at < kFieldReach ? size : at + kFieldReach;
      const std::size_t value = WordAt(data, at, reach, kValue, sizeof kValue - 1);
      if (value != reach) {
        at = value + sizeof kValue - 1;
        if (at < size && (data[at] == '"' || data[at] == '\'')) ++at;
      }
    }
    for (; at < size && !EndsValue(data[at]); ++at) {
      if (data[at] == '*') continue;
      data[at] = '*';
      masked = true;
    }
    at = WordAt(data, at, size, kName, sizeof kName - 1);
  }
  return masked;
}
