#ifndef KXSAFESEARCHSECTION_H
#define KXSAFESEARCHSECTION_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kxdbgen {

// The safe-search section: key/value pairs, address and host-name mappings
// and names by language, per search-engine id; with IPv6 mappings at the end
// in the newer form.
struct SafeSearchSection {
  struct KeyValue {
    std::uint32_t id;
    std::string key, value;
  };
  template <typename T>
  struct Mapping {
    std::uint32_t id;
    std::vector<T> items;
  };
  struct Name {
    std::uint16_t language;
    std::string name;
  };
  std::vector<KeyValue> pairs;
  // Addresses as numbers, first octet most significant; the section stores
  // their bytes least significant first.
  std::vector<Mapping<std::uint32_t>> ipv4;
  std::vector<Mapping<std::string>> hostnames;
  std::vector<Mapping<Name>> names;
  std::vector<Mapping<std::array<std::uint8_t, 16>>> ipv6;  // network order
};

// `withIpv6`: the newer form, which ends with the IPv6 mappings; without it
// the older form, which has none.
std::string EncodeSafeSearchSection(const SafeSearchSection& section, bool withIpv6);

}  // namespace kxdbgen

#endif
