#ifndef KXDBTRANSFER_H
#define KXDBTRANSFER_H

#include "KxDbTransferTypes.h"

namespace KxDbTransfer {
// Outcome of a database load.
enum eTransferResult : unsigned int {
  SUCCEEDED = 0,
  ERROR_LOADING = 7,
  ERROR_WRITING = 23,
};

// The live master database file, and the unpacked download that replaces it.
inline constexpr const char* s_databaseFilename = "Kestrion";
inline constexpr const char* s_localFilename = "Kestrion.xfr.tmp";
// A real-time update delivered for loading.
inline constexpr const char* s_rtuLocalFilename = "rtu.xfr.tmp";
}  // namespace KxDbTransfer

#endif
