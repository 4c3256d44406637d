// Feeds arbitrary bytes to the protocol trace decoder as a trace dump. The
// first byte picks the format; the rest is the dump. Traced messages come
// from integration partners, so every record may be hostile.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "KxDALTDecode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int format = data[0] & 0x0F;
  // An exact-size copy, so a read past the dump is a sanitizer finding.
  std::vector<char> dump(data + 1, data + size);
  KxDALTDecode decoder;
  std::ostringstream out;
  decoder.decode(dump.data(), dump.size(), out, format);
  return 0;
}
