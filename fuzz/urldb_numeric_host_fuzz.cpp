// liburldb's numeric host recognition over arbitrary host text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "KxCEIPAddress.h"
#include "KxUtilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);  // terminated copy
  uint32_t value = 0, address = 0;
  CheckFormat(text.c_str(), (uint32_t)size, &value);
  int rc = CheckForNumeric(text.c_str(), (uint32_t)size, &address);
  KxCEIPAddress six{};
  int rc6 = CheckForNumeric6(text.c_str(), (uint32_t)size, &six);
  // Whatever the IPv4 reading accepts, the IPv4/IPv6 reading accepts with the same value.
  if (rc == 0 && (rc6 != 0 || six.ipSize != 1 || six.ipAddress.u6_addr32[0] != address)) __builtin_trap();
  if (rc6 == 0 && six.ipSize != 1 && six.ipSize != 4) __builtin_trap();
  return 0;
}
