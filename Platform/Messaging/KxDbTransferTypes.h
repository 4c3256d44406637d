#ifndef KXDBTRANSFERTYPES_H
#define KXDBTRANSFERTYPES_H

#include <cstdint>

namespace KxDbTransfer {
// Progress states of a database transfer.
enum eTransferState : unsigned int {
  STATE_IDLE = 0,
  STATE_CONNECTING = 1,
  STATE_ACCOUNT_LOOKUP = 2,
  STATE_RECEIVING = 3,
  STATE_DECOMPRESSING = 4,
  STATE_LOADING = 5,
  STATE_LOADING_BACKUP = 6,
  STATE_PATCH_EXTRACTING = 7,
  STATE_PATCH_COPY_DATABASE = 8,
  STATE_PATCH_APPLY = 9,
  STATE_LOAD_CHECKSUM = 10,
  STATE_LOAD_CREATE_INDEX = 11,
  STATE_LOAD_PROCESS_INDEX = 12,
  STATE_LOAD_ADDITIONAL = 13,
  STATE_LOAD_WRITE_TO_OM = 14,
};
}  // namespace KxDbTransfer

// The transfer information record (the size of the file being loaded).
struct KxDbTransferInfo_wt {
  std::uint32_t size = 0;
};

#endif
