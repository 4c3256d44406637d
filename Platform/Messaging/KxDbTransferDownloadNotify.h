#ifndef KXDBTRANSFERDOWNLOADNOTIFY_H
#define KXDBTRANSFERDOWNLOADNOTIFY_H

#include <cstdint>

#include "KxCommStream.h"
#include "KxWString.h"

// A download notification for one server's database transfer. On the wire:
// the wide-string uid, then the mode as a 32-bit integer.
struct KxDbTransferDownloadNotify_wt {
  enum DownloadMode_wt : std::int32_t { STANDARD = 0, CANCEL = 1, RTU = 3 };
  KxWString uid;
  std::int32_t mode = STANDARD;
};

inline KxCommStream& operator<<(KxCommStream& s, const KxDbTransferDownloadNotify_wt& r) {
  return s << r.uid << r.mode;
}

inline KxCommStream& operator>>(KxCommStream& s, KxDbTransferDownloadNotify_wt& r) { return s >> r.uid >> r.mode; }

#endif
