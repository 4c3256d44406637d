#ifndef DALTTESTBODIES_H
#define DALTTESTBODIES_H

// Test helpers: message handlers given to the body factory by its test hook.

#include <cstdint>
#include <string>

#include "KxBStream.h"
#include "KxDALTBody.h"

namespace dalttest {

// Reads a u32 and answers it back as a 4-byte body; counts the objects made
// when given a counter.
class EchoBody : public KxDALTBody {
 public:
  explicit EchoBody(int* made = nullptr) {
    if (made) ++*made;
  }
  int handleRequest(KxBStream& stream, KxDALTHeader& header) override {
    std::uint32_t value = 0;
    stream >> value;
    std::string body(4, '\0');
    for (int i = 0; i < 4; ++i) body[i] = static_cast<char>(value >> (24 - 8 * i));
    return writeResponse(stream, header, body, KxDALTHeader::DALT_NO_ERROR);
  }
};

}  // namespace dalttest

#endif
