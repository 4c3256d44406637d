#ifndef KXPERMITTEDSITESSECTION_H
#define KXPERMITTEDSITESSECTION_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kxdbgen {

// The permitted-site sections: IPv4 addresses (as numbers, first octet most
// significant), IPv6 addresses (network order) and host names.
std::string EncodePermittedIpv4Section(const std::vector<std::uint32_t>& addresses);
std::string EncodePermittedIpv6Section(const std::vector<std::array<std::uint8_t, 16>>& addresses);
std::string EncodePermittedHostnameSection(const std::vector<std::string>& names);

}  // namespace kxdbgen

#endif
