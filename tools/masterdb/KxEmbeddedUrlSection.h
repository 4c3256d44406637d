#ifndef KXEMBEDDEDURLSECTION_H
#define KXEMBEDDEDURLSECTION_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kxdbgen {

// The embedded-URL section of a master database: rules (a regular
// expression and the group holding the embedded URL) and the maps from the
// outer site's IPv4 address, host name or IPv6 address to a rule.
struct EmbeddedUrlSection {
  struct Rule {
    std::uint32_t id;
    std::string pattern;
    std::uint16_t matchIndex;
  };
  struct Ipv4Group {
    std::uint32_t rule;
    std::vector<std::uint32_t> addresses;  // first octet most significant
  };
  struct NameGroup {
    std::uint32_t rule;
    std::vector<std::string> names;
  };
  struct Ipv6Group {
    std::uint32_t rule;
    std::vector<std::array<std::uint8_t, 16>> addresses;  // network order
  };
  std::vector<Rule> rules;
  std::vector<Ipv4Group> ipv4;
  std::vector<std::string> descriptions;
  std::vector<NameGroup> names;
  std::vector<Ipv6Group> ipv6;
};

// The section's bytes: 308 carries the IPv6 groups at its end, 276 does not.
// IPv4 addresses are stored last octet first.
std::string EncodeEmbeddedUrlSection(const EmbeddedUrlSection& section, bool withIpv6);

}  // namespace kxdbgen

#endif
