// The directory agent's remote records from a peer's bytes: a run of
// records whose kinds the input picks (one selector byte before each). A
// record read is written again, and reading that back and writing it once
// more must give the same bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "FuzzSupport.h"
#include "KxCommException.h"
#include "KxDAServiceBase.h"

namespace {

template <class T>
void Record(KxCommStream& in) {
  T v{};
  in >> v;
  KxCommStream once;
  once << v;
  kxfuzz::Check(once.Buffer().size() == GetSize(v), "size differs from the bytes written");
  KxCommStream back(once.Buffer().data(), once.Buffer().size());
  T w{};
  back >> w;
  kxfuzz::Check(back.BytesLeft() == 0, "record read back left bytes over");
  KxCommStream twice;
  twice << w;
  kxfuzz::Check(twice.Buffer() == once.Buffer(), "record read back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KxCommStream in(data, size);
  try {
    while (in.BytesLeft() > 0) {
      uint8_t kind;
      in >> kind;
      switch (kind % 6) {
        case 0: Record<DAServiceConnect>(in); break;
        case 1: Record<DAServiceContext>(in); break;
        case 2: Record<DASStatusData>(in); break;
        case 3: Record<StringList_wt>(in); break;
        case 4: Record<DASContextList_wt>(in); break;
        case 5: Record<DASContextDependencyList_wt>(in); break;
      }
    }
  } catch (const KxCommException&) {
    // A malformed record ends the input.
  }
  return 0;
}
