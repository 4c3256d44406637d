// A broker's answer as the remote datastore reads it off the connection:
// the HTTP response in reads of the sizes the first byte picks, then the
// envelope of its body. Any input either decodes or throws the documented
// exceptions, within the size bounds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "BasicException.h"
#include "CallAnswer.h"

namespace remote = kstr::PolicyBroker::PolicyDB::remote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string wire(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t at = 0;
  std::string rest;
  try {
    const remote::HttpAnswer answer = remote::ReadHttpAnswer(
        [&](char* p, std::size_t n) {
          const std::size_t k = std::min({n, step, wire.size() - at});
          wire.copy(p, k, at);
          at += k;
          return k;
        },
        rest);
    remote::CallResult result;
    remote::ParseCallEnvelope(answer.body, result);
  } catch (const kstr::BasicException&) {
  }
  return 0;
}
