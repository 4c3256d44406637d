/*
 * Writes the tables back to back, each led by its 32-bit entry count. No offsets are stored, so a
 * reader reaches a table only by walking those before it, and their order is part of the format.
 */
#include "KxEmbeddedUrlSection.h"

#include "KxDbByteWriter.h"

namespace kxdbgen {

std::string EncodeEmbeddedUrlSection(const EmbeddedUrlSection& s, bool withIpv6) {
  KxDbByteWriter w;
  w.U32(static_cast<std::uint32_t>(s.rules.size()));
  for (const auto& r : s.rules) {
    w.U32(r.id);
    w.U16(static_cast<std::uint16_t>(r.pattern.size()));
    w.Raw(r.pattern);
    w.U16(r.matchIndex);
  }
  w.U32(static_cast<std::uint32_t>(s.ipv4.size()));
  for (const auto& g : s.ipv4) {
    w.U32(g.rule);
    w.U32(static_cast<std::uint32_t>(g.addresses.size()));
    for (std::uint32_t a : g.addresses) w.U32(__builtin_bswap32(a));
  }
  w.U32(static_cast<std::uint32_t>(s.descriptions.size()));
  for (const auto& d : s.descriptions) {
    w.Raw(std::string(8, '\0'));
    w.U16(static_cast<std::uint16_t>(d.size()));
    w.Raw(d);
  }
  w.U32(static_cast<std::uint32_t>(s.names.size()));
  for (const auto& g : s.names) {
    w.U32(g.rule);
    w.U32(static_cast<std::uint32_t>(g.names.size()));
    for (const auto& n : g.names) w.String(n);
  }
  // Coming last, this table leaves the bytes before it the same in both forms.
  if (withIpv6) {
    w.U32(static_cast<std::uint32_t>(s.ipv6.size()));
    for (const auto& g : s.ipv6) {
      w.U32(g.rule);
      w.U32(static_cast<std::uint32_t>(g.addresses.size()));
      for (const auto& a : g.addresses) w.Raw(a.data(), a.size());
    }
  }
  return w.Bytes();
}

}  // namespace kxdbgen
