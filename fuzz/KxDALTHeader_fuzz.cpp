// Reads integration-protocol request headers and address fields from
// arbitrary bytes, as the server does from a partner's connection.

#include <cstddef>
#include <cstdint>
#include <string>

#include "KxBStream.h"
#include "KxDALTHeader.h"
#include "KxDALTRequest.h"
#include "KxException.h"
#include "KxInetAddress.h"
#include "KxStringDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  KxStringDevice device(bytes);
  KxBStream stream(device);
  try {
    for (;;) {
      std::uint16_t length;
      stream >> length;
      KxDALTHeader header;
      if (header.readRequestHeader(stream, length) != KxDALTHeader::DALT_NO_ERROR) break;
      KxInetAddress address;
      KxDALTRequest::RecieveIpAddress(stream, address);
    }
  } catch (const KxStreamException&) {
    // The input ended: what a closed connection gives.
  }
  return 0;
}
