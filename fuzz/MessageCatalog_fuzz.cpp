// libFuzzer target: message catalog XML. Every input must parse or raise
// std::runtime_error; nothing else.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "MessageCatalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    kstr::framework::MessageCatalog catalog =
        kstr::framework::MessageCatalog::Parse(std::string(reinterpret_cast<const char*>(data), size));
    (void)catalog.Lookup("Service", "PortInUse");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
