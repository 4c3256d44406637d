// libFuzzer target: an administrator's attribute value filter (pattern and
// replacement, wildcard and regular-expression mode) applied to a directory
// value, and the DN relation of two contexts. Input: pattern, replacement,
// text and a second DN separated by NUL bytes; the first byte picks the mode.
// Every input must give an answer without reading outside its strings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "KxDASFilter.h"
#include "KxDASLDAPWrapper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool regex = data[0] & 1;
  std::vector<std::string> parts(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 4) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  parts.resize(4);
  const KxDASFilter filter(parts[0], parts[1], regex ? REGEX : WILDCARD);
  filter.DoFilter(parts[2]);
  KxDASLDAPWrapper::CheckDependency(parts[2], parts[3]);
  return 0;
}
