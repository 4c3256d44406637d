#include "KxNetwork.h"

#include <arpa/inet.h>

#include "KxInetAddress.h"
#include "KxNetworkException.h"

KxNetwork::~KxNetwork() = default;

uint64_t KxNetwork::NToHLL(uint64_t value) { return __builtin_bswap64(value); }

uint64_t KxNetwork::HToNLL(uint64_t value) { return __builtin_bswap64(value); }

namespace {
// inet_ntop's dotted quad without its formatted print: addresses are turned
// into text on every lookup.
void AppendDottedQuad(const unsigned char* bytes, std::string& output) {
  char buffer[16];
  char* out = buffer;
  for (int i = 0; i < 4; ++i) {
    if (i) *out++ = '.';
    const unsigned b = bytes[i];
    if (b >= 100) *out++ = static_cast<char>('0' + b / 100);
    if (b >= 10) *out++ = static_cast<char>('0' + b / 10 % 10);
    *out++ = static_cast<char>('0' + b % 10);
  }
  output.append(buffer, static_cast<std::size_t>(out - buffer));
}
}  // namespace

std::string& KxNetwork::InetNtoa(const KxInetAddress& addr, std::string& output) {
  output.clear();
  if (addr.GetFamily() == AF_INET) {
    AppendDottedQuad(static_cast<const unsigned char*>(addr.GetRawAddress()), output);
    return output;
  }
  output.reserve(INET6_ADDRSTRLEN);
  char buffer[INET6_ADDRSTRLEN];
  if (addr.GetFamily() == AF_INET6) {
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
