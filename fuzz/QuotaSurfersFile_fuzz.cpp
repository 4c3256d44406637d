// Reads a quota persistence file ("quota_surfers.bak") from arbitrary bytes,
// as the quota agent does at start.

#include <cstddef>
#include <cstdint>
#include <string>

#include "KxBStream.h"
#include "KxException.h"
#include "KxQuotaAgent.h"
#include "KxStringDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static KxQuotaAgent* agent = new KxQuotaAgent(true);  // one for the run, never freed
  std::string bytes(reinterpret_cast<const char*>(data), size);
  KxStringDevice device(bytes);
  KxBStream stream(device);
  try {
    std::uint32_t length;
    stream >> length;
    agent->load(stream, static_cast<int>(length));
  } catch (const KxStreamException&) {
    // Shorter than its length field.
  }
  agent->cleanup();
  return 0;
}
