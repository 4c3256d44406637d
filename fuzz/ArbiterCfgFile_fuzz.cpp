// libFuzzer target: "Arbiter.cfg" contents through the broker's configuration
// reader. Every input must load or raise a std::exception; nothing else.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "CfgFile.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kxfuzz::InputFile file(data, size, "Arbiter.cfg");
  try {
    kstr::PolicyBroker::Service::CfgFile cfg(file.Path());
    (void)cfg.GetListenPort();
  } catch (const std::exception&) {
  }
  return 0;
}
