// libFuzzer target: a synchronisation service's answer to the status
// request (lines of space-separated words). Every input must give one of the
// five answers without reading outside the body.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "KxDASSyncService.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::string file, bad;
  // A failure always names its line; only a failed delivery names a file.
  const KxDASSyncService::TransactionStatus_t status = KxDASSyncService::ParseStatus(body, file, bad);
  if (status != KxDASSyncService::TrError && !file.empty()) __builtin_trap();
  return 0;
}
