// The filtering service's remote-interface records from a messaging peer's
// bytes: a run of records whose kinds the input picks (one selector byte
// before each), each read, written and read back (RecordRoundTrip.h).

#include <cstddef>
#include <cstdint>

#include "KxQRMServiceRecords.h"
#include "RecordRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kxfuzz::RecordRoundTrip;
  kxfuzz::RecordRun(data, size, RecordRoundTrip<KxFSHttpRequest>, RecordRoundTrip<KxFSHttpResult>,
                    RecordRoundTrip<KxFSPortRequest>, RecordRoundTrip<KxFSPortResult>,
                    RecordRoundTrip<KxFSHttpLogRequest>, RecordRoundTrip<KxFSPortLogRequest>,
                    RecordRoundTrip<KxFSDynamicHttpV6Request>, RecordRoundTrip<KxFSDynamicHttpV6Result>,
                    RecordRoundTrip<KxFSURLCLoudAppLookupResponse>, RecordRoundTrip<KxFSDynamicHttpV8Result>,
                    RecordRoundTrip<KxFSURLCategoryLookupResponse>);
  return 0;
}
