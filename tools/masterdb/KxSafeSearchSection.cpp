/*
 * Serialises the key/value pairs, then the mappings in the fixed order IPv4, host names, names
 * and, in the newer form, IPv6.
 */
#include "KxSafeSearchSection.h"

#include "KxDbByteWriter.h"

namespace kxdbgen {

namespace {

// Writes the frame the mapping lists share: a count, then the id and item count of each mapping.
// `item` writes one element in its own format.
template <typename T, typename F>
void Mappings(KxDbByteWriter& w, const std::vector<SafeSearchSection::Mapping<T>>& mappings, F item) {
  w.Compact(static_cast<std::uint32_t>(mappings.size()));
  for (const auto& m : mappings) {
    w.U32(m.id);
    w.Compact(static_cast<std::uint32_t>(m.items.size()));
    for (const auto& i : m.items) item(i);
  }
}

}  // namespace

std::string EncodeSafeSearchSection(const SafeSearchSection& s, bool withIpv6) {
  KxDbByteWriter w;
  w.Compact(static_cast<std::uint32_t>(s.pairs.size()));
  for (const auto& p : s.pairs) {
    w.U32(p.id);
    w.String(p.key);
    w.String(p.value);
  }
  Mappings(w, s.ipv4, [&](std::uint32_t a) {
    for (int shift = 0; shift < 32; shift += 8) w.U8(static_cast<std::uint8_t>(a >> shift));
  });
  Mappings(w, s.hostnames, [&](const std::string& n) { w.String(n); });
  Mappings(w, s.names, [&](const SafeSearchSection::Name& n) {
    w.U16(n.language);
    w.String(n.name);
  });
  if (withIpv6) Mappings(w, s.ipv6, [&](const std::array<std::uint8_t, 16>& a) { w.Raw(a.data(), a.size()); });
  return w.Bytes();
}

}  // namespace kxdbgen
