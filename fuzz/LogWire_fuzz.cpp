// Reads arbitrary bytes as the client side of a log connection, as the fake
// log server and the log sink do.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "LogWire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  logwire::StreamReader reader;
  // Fed in two parts: where the bytes are cut must not change the result.
  reader.Feed(bytes.substr(0, size / 2));
  logwire::StreamReader::Item item;
  std::size_t taken = 0;
  try {
    while (reader.Next(item)) taken += item.raw.size();
    reader.Feed(bytes.substr(size / 2));
    while (reader.Next(item)) taken += item.raw.size();
    kxfuzz::Check(taken + reader.Pending() == size, "bytes lost between items");
  } catch (const logwire::ParseError&) {
  }
  try {
    logwire::ParseRecord6(bytes);
  } catch (const logwire::ParseError&) {
  }
  try {
    logwire::ParseRecord8(bytes);
  } catch (const logwire::ParseError&) {
  }
  return 0;
}
