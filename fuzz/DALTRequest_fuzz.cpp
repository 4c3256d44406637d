// Serves integration-protocol messages from arbitrary bytes, as a partner's
// connection delivers them: length word, header, body, through the dispatcher
// and the body factory. Whatever arrives, the handler returns or throws a
// stream failure (the connection then closes).

#include <cstddef>
#include <cstdint>
#include <string>

#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxDALTConnectionStats.h"
#include "KxDALTRequestHandler.h"
#include "InputDevice.h"
#include "KxException.h"

namespace {
// The process-wide statistics allocate their tables once, before any input's
// allocation budget applies.
[[maybe_unused]] const bool g_statsReady = (KxDALTConnectionStats::itself(), true);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static KxDALTRequestHandler handler(nullptr);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  kxfuzz::InputDevice device(bytes);  // replies go nowhere, never back in
  KxBStream stream(device);
  KxDALTConnection connection;
  try {
    for (;;) {
      std::uint16_t length;
      stream >> length;
      if (!handler.handleRequest(stream, length, 0x7f000001, &connection)) break;
    }
  } catch (const KxStreamException&) {
    // The input ended: what a closed connection gives.
  } catch (const KxException&) {
    // A lookup type without its agents (none is published here; the
    // handlers' own target has them): the connection closes.
  }
  return 0;
}
