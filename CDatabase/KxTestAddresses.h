// Test support: address records and bytes from their text forms.
#ifndef KXTESTADDRESSES_H
#define KXTESTADDRESSES_H

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "KxCEIPAddress.h"
#include "KxUtilities.h"

namespace kxurldbtest {

// A numeric IPv4 or IPv6 address as the library holds it.
inline KxCEIPAddress Ip(const char* text) {
  KxCEIPAddress a{};
  EXPECT_EQ(0, CheckForNumeric6(text, uint32_t(std::strlen(text)), &a)) << text;
  return a;
}

// An IPv6 address's 16 bytes in network order.
inline std::array<uint8_t, 16> Ip6Bytes(const char* text) {
  std::array<uint8_t, 16> b{};
  inet_pton(AF_INET6, text, b.data());
  return b;
}

}  // namespace kxurldbtest

#endif
