/*
 * Encodes three kinds of permitted-site list, each as a compact count followed by the elements in
 * the order given.
 */
#include "KxPermittedSitesSection.h"

#include "KxDbByteWriter.h"

namespace kxdbgen {

std::string EncodePermittedIpv4Section(const std::vector<std::uint32_t>& addresses) {
  KxDbByteWriter w;
  // An empty list yields this count alone.
  w.Compact(static_cast<std::uint32_t>(addresses.size()));
  for (std::uint32_t a : addresses) w.U32(a);
  return w.Bytes();
}

std::string EncodePermittedIpv6Section(const std::vector<std::array<std::uint8_t, 16>>& addresses) {
  KxDbByteWriter w;
  w.Compact(static_cast<std::uint32_t>(addresses.size()));
  // The size is fixed at 16 bytes, so no length goes before an address.
  for (const auto& a : addresses) w.Raw(a.data(), a.size());
  return w.Bytes();
}

std::string EncodePermittedHostnameSection(const std::vector<std::string>& names) {
  KxDbByteWriter w;
  w.Compact(static_cast<std::uint32_t>(names.size()));
  for (const auto& n : names) w.String(n);
  return w.Bytes();
}

}  // namespace kxdbgen
