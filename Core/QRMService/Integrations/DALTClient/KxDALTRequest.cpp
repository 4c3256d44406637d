#include "KxDALTRequest.h"

#include <cstdint>

#include "KxBStream.h"
#include "KxInetAddress.h"
#include "KxNetworkException.h"

bool KxDALTRequest::SendIpAddress(const KxInetAddress& ipAddress, KxBStream& stream) {
  std::uint32_t words[4] = {0, 0, 0, 0};
  bool converted = true;
  try {
    KxInetAddress v6;
    ipAddress.GetV6Address(v6);
    v6.GetIpAddress(words, 4, false);
  } catch (const KxNetworkException&) {
    words[0] = words[1] = words[2] = words[3] = 0;
    converted = false;
  }
  for (std::uint32_t w : words) stream << w;
  return converted;
}

KxInetAddress& KxDALTRequest::RecieveIpAddress(KxBStream& stream, KxInetAddress& ipAddress) {
  std::uint32_t words[4];
  for (std::uint32_t& w : words) stream >> w;
  return ipAddress.Set(0, words, 4, false, true);
}
