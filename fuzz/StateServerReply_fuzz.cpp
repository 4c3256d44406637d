// Reads a state-server reply from arbitrary bytes, as the state agent does
// from the server's connection. The first byte picks the record kind and
// whether a GET or a SET was sent; the request's sequence number is 7.

#include <cstddef>
#include <cstdint>
#include <string>

#include "KxBStream.h"
#include "KxException.h"
#include "KxLogger.h"
#include "KxStateAgent.h"
#include "KxStateServerWire.h"
#include "KxStringDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const kstr::diag::KxLogger logger("FilteringService.State");
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  KxStringDevice device(bytes);
  KxBStream stream(device);
  KxStateAgent::QuotaInfoData quota;
  KxStateAgent::ReauthenticationInfoData reauth;
  KxStateAgent::ConfirmInfoData confirm;
  KxStateAgent::StateInfoData* records[] = {&quota, &reauth, &confirm};
  const int expected = data[0] & 0x80 ? KxStateAgent::SET_RESPONSE : KxStateAgent::GET_RESPONSE;
  try {
    KxStateServerResponse(stream, *records[(data[0] & 0x7F) % 3], 7, expected, logger);
  } catch (const KxStreamException&) {
    // The reply ended early: what a closed connection gives.
  }
  return 0;
}
