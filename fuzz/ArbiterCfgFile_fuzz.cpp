// libFuzzer target: "Arbiter.cfg" contents through the broker's configuration
// reader. Every input must load or raise a std::exception; nothing else. The
// exempt addresses of a file that loads are single addresses (no blank or
// comma left in one).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "CfgFile.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kxfuzz::InputFile file(data, size, "Arbiter.cfg");
  try {
    kstr::PolicyBroker::Service::CfgFile cfg(file.Path());
    (void)cfg.GetListenPort();
    (void)cfg.GetMinRequestRate();
    (void)cfg.GetMinRequestRateGraceSeconds();
    for (const std::string& address : cfg.GetPerAddressExempt()) {
      kxfuzz::Check(!address.empty() && address.find_first_of(" \t,") == std::string::npos,
                    "an exempt entry that is no single address");
    }
  } catch (const std::exception&) {
  }
  return 0;
}
