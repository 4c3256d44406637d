/*
 * Serialises sets of weighted terms through one byte writer, with a count before each list, and
 * returns the bytes.
 */
#include "KxMtuSection.h"

#include "KxDbByteWriter.h"

namespace kxdbgen {

std::string EncodeMtuSection(const std::vector<MtuSet>& sets) {
  KxDbByteWriter w;
  w.U32(static_cast<std::uint32_t>(sets.size()));
  for (const auto& s : sets) {
    w.U16(s.category);
    w.U16(s.threshold);
    w.Compact(static_cast<std::uint32_t>(s.terms.size()));
    for (const auto& t : s.terms) {
      const auto length = static_cast<std::uint32_t>(t.text.size());
      if (t.longLength) {
        // The marker byte and a 32-bit length make the five-byte form, even for a short text.
        w.U8(0x80);
        w.U32(length);
      } else {
        w.Compact(length);
      }
      // An empty term ends after its length: no type, weight or target follows.
      if (length == 0) continue;
      w.Raw(t.text);
      w.U8(t.type);
      w.U16(static_cast<std::uint16_t>(t.weight));
      w.U8(t.target);
    }
  }
  return w.Bytes();
}

}  // namespace kxdbgen
