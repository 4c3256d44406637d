// Reads arbitrary bytes as a log server's reply to the greeting.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "KxTcpLogger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The logger reads at most 30 bytes.
  const std::string_view reply(reinterpret_cast<const char*>(data), size < 30 ? size : 30);
  const std::vector<unsigned> versions = KxTcpLogger::ParseReplyVersions(reply);
  kxfuzz::Check(!versions.empty(), "a reply gives at least one piece");
  kxfuzz::Check(versions.size() <= reply.size() + 1, "more pieces than bytes");
  return 0;
}
