// Both Base64 decoders over arbitrary text. Whatever a decoder accepts must
// come back unchanged through its own encoder and decoder.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "KxBase64Decoder.h"
#include "OldBase64Decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string bytes;
  if (KxBase64Decoder::decode(text, bytes)) {
    std::string again;
    kxfuzz::Check(KxBase64Decoder::decode(KxBase64Decoder::encode(bytes), again), "re-encoded text refused");
    kxfuzz::Check(again == bytes, "KxBase64Decoder round trip changed the bytes");
  } else {
    kxfuzz::Check(bytes.empty(), "refused text left output behind");
  }

  std::string old;
  OldBase64Decoder::decode(text, old);
  if (!old.empty()) {
    std::string encoded, again;
    OldBase64Decoder::encode(old, encoded, true);
    OldBase64Decoder::decode(encoded, again);
    kxfuzz::Check(again == old, "OldBase64Decoder round trip changed the bytes");
  }
  return 0;
}
