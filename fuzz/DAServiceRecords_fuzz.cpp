// The directory agent's remote records from a peer's bytes: a run of
// records whose kinds the input picks (one selector byte before each), each
// read, written and read back (RecordRoundTrip.h).

#include <cstddef>
#include <cstdint>

#include "KxDAServiceBase.h"
#include "RecordRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kxfuzz::RecordRoundTrip;
  kxfuzz::RecordRun(data, size, RecordRoundTrip<DAServiceConnect>, RecordRoundTrip<DAServiceContext>,
                    RecordRoundTrip<DASStatusData>, RecordRoundTrip<StringList_wt>,
                    RecordRoundTrip<DASContextList_wt>, RecordRoundTrip<DASContextDependencyList_wt>);
  return 0;
}
