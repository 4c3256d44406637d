// libFuzzer target: a group DN from the directory escaped for the nested
// groups' search filter. Every output byte must sit in a backslash and two
// hexadecimal digits, so nothing of the DN can change the filter.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "KxDASNestedGroupTask.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string dn(reinterpret_cast<const char*>(data), size);
  KxDASNestedGroupTask::escapeString(dn);
  if (dn.size() % 3 != 0) __builtin_trap();
  for (std::size_t i = 0; i < dn.size(); i += 3) {
    if (dn[i] != '\\' || !std::isxdigit(static_cast<unsigned char>(dn[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(dn[i + 2])))
      __builtin_trap();
  }
  return 0;
}
