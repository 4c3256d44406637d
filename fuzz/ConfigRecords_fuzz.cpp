// The configuration services' records as a messaging peer sends them: the
// user-identification service's selective-authentication list and the
// database transfer's download notice, in a run whose kinds the input picks
// (one selector byte before each), each read, written and read back.

#include <cstddef>
#include <cstdint>

#include "KxDbTransferDownloadNotify.h"
#include "KxUserIdentificationConfigBase.h"
#include "RecordRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kxfuzz::RecordRoundTrip;
  kxfuzz::RecordRun(data, size, RecordRoundTrip<SelectiveAuthConfig_wt>,
                    RecordRoundTrip<KxDbTransferDownloadNotify_wt>);
  return 0;
}
