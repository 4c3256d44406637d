// libFuzzer target: "Arbiter.cfg" contents through the broker's configuration
// reader. Every input must load or raise a std::exception; nothing else.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "CfgFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/arbiter_cfg_fuzz." + std::to_string(getpid());
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  try {
    kstr::PolicyBroker::Service::CfgFile cfg(path);
    (void)cfg.GetListenPort();
  } catch (const std::exception&) {
  }
  return 0;
}
