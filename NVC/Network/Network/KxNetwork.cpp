#include "KxNetwork.h"

#include <arpa/inet.h>

#include "KxInetAddress.h"
#include "KxNetworkException.h"

KxNetwork::~KxNetwork() = default;

uint64_t KxNetwork::NToHLL(uint64_t value) { return __builtin_bswap64(value); }

uint64_t KxNetwork::HToNLL(uint64_t value) { return __builtin_bswap64(value); }

std::string& KxNetwork::InetNtoa(const KxInetAddress& addr, std::string& output) {
  output.clear();
  output.reserve(INET6_ADDRSTRLEN);
  char buffer[INET6_ADDRSTRLEN];
  if (addr.GetFamily() == AF_INET) {
    if (inet_ntop(AF_INET, addr.GetRawAddress(), buffer, sizeof buffer) == nullptr)
      throw KxNetworkException("Error converting IPv4 address to string");
  } else if (addr.GetFamily() == AF_INET6) {
    if (inet_ntop(AF_INET6, addr.GetRawAddress(), buffer, sizeof buffer) == nullptr)
      throw KxNetworkException("Error converting IPv6 address to string");
  } else {
    throw KxNetworkException("Invalid address family while converting to string");
  }
  output.append(buffer);
  return output;
}

std::string KxNetwork::InetNtoa(const KxInetAddress& addr) {
  std::string s;
  InetNtoa(addr, s);
  return s;
}
