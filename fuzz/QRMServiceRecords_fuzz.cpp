// The filtering service's remote-interface records from a messaging peer's
// bytes: a run of records whose kinds the input picks (one selector byte
// before each). A record read is written again; reading that back must give
// an equal record and the same bytes once more.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "KxCommException.h"
#include "KxCommStream.h"
#include "KxQRMServiceRecords.h"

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
  kxfuzz::Check(w == v, "record read back differs");
  KxCommStream twice;
  twice << w;
  kxfuzz::Check(twice.Buffer() == once.Buffer(), "record written back differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KxCommStream in(data, size);
  try {
    while (in.BytesLeft() > 0) {
      uint8_t kind;
      in >> kind;
      switch (kind % 11) {
        case 0: Record<KxFSHttpRequest>(in); break;
        case 1: Record<KxFSHttpResult>(in); break;
        case 2: Record<KxFSPortRequest>(in); break;
        case 3: Record<KxFSPortResult>(in); break;
        case 4: Record<KxFSHttpLogRequest>(in); break;
        case 5: Record<KxFSPortLogRequest>(in); break;
        case 6: Record<KxFSDynamicHttpV6Request>(in); break;
        case 7: Record<KxFSDynamicHttpV6Result>(in); break;
        case 8: Record<KxFSURLCLoudAppLookupResponse>(in); break;
        case 9: Record<KxFSDynamicHttpV8Result>(in); break;
        case 10: Record<KxFSURLCategoryLookupResponse>(in); break;
      }
    }
  } catch (const KxCommException&) {
    // A malformed record ends the input.
  }
  return 0;
}
