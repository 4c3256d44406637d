// libFuzzer target: a snapshot file of the directory agent (header, index,
// attribute-name table, record bodies) opened and every indexed record body
// loaded. Damaged files must be refused without reading past their end or
// allocating beyond what their size justifies.

#include <cstddef>
#include <cstdint>
#include <sstream>

#include "FuzzSupport.h"
#include "KxDASSnapshotDump.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kxfuzz::InputFile file(data, size, "snapshot.dat");
  std::ostringstream out;
  KxDASDumpSnapshot(file.Path(), out);
  return 0;
}
