// Serves integration-protocol messages from arbitrary bytes through the
// dispatcher to the lookup, category and log handlers, with agents that
// answer at once. Whatever arrives, a handler answers or throws a stream failure (the
// connection then closes).

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "InputDevice.h"
#include "KxBStream.h"
#include "KxCategoryAgent.h"
#include "KxDALTConnection.h"
#include "KxDALTConnectionStats.h"
#include "KxDALTRequestHandler.h"
#include "KxDisposition.h"
#include "KxException.h"
#include "KxLogAgent.h"
#include "KxLogRequest.h"
#include "KxSandBoxLogRequest.h"
#include "KxPolicyAgent.h"
#include "KxDALTHandlerKit.h"
#include "KxPolicyAgentKit.h"
#include "KxProtocolResult.h"
#include "KxQRMSvrIniParameters.h"

namespace {

class FuzzLogAgent : public KxLogAgent {
 public:
  void log(const KxLogRequest&) override {}
  void log(const KxSandBoxLogRequest&) override {}
};

// Agents and statistics made once, before any input's allocation budget.
[[maybe_unused]] const bool g_ready = [] {
  KxDALTConnectionStats::itself();
  KxQRMSvrIniParameters::setDNSLookup(0);
  static kxtest::NoOpLookupAgent policy;
  KxPolicyAgent::Slot() = &policy;
  static FuzzLogAgent log;
  KxLogAgent::Slot() = &log;
  // The kit's agent knows the uncategorised category that type 179 adds.
  static kxtest::KitCategoryAgent categories;
  KxCategoryAgent::Slot() = &categories;
  // The dynamic lookups ask for the user's role.
  static kxtest::KitRoleAgent roles;
  KxRoleAgent::Slot() = &roles;
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static KxDALTRequestHandler handler(nullptr);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  kxfuzz::InputDevice device(bytes);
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
  }
  return 0;
}
