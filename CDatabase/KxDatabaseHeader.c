/*
 * Scans a database file's section directory from its first entry, through a file pointer opened
 * and released within the call, until the id turns up, a read fails or the entries run out.
 */
#include "KxDatabaseHeader.h"

#include "KxDatabaseData.h"
#include "KxFilePointer.h"
#include "KxTrace.h"

int KxDatabaseGetHeaderEntry(KxDatabaseData* fileData, KxFileHandle* file, uint16_t id, uint32_t* offset,
                             uint32_t* length) {
  KxTraceDebug("KxDatabaseGetHeaderEntry");
  if (fileData == NULL || file == NULL || offset == NULL || length == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetHeaderEntry: Null pointer passed for one or more parameters.");
    return -1;
  }
  KxFilePointer* p = KxFilePointerInit(file, 0, NULL);
  if (p == NULL) return -1;
  int result = 1;
  uint32_t size = 0;
  if (KxFilePointerSeek(p, fileData->m_magic == KXDB_MAGIC_NUMBER_V7 ? 8 : 4) != 0) {
    KX_TRACE_ERROR("KxDatabaseGetHeaderEntry: File seek failed.");
    result = -1;
  } else if (KxFilePointerReadULong(p, &size) != 0) {
    KX_TRACE_ERROR("KxDatabaseGetHeaderEntry: Failed to read number of directory entries.");
    result = -1;
  }
  /* The size counts bytes, and an entry takes 10: a 2-byte id, a 4-byte offset and a 4-byte
     length. A size of 25 gives two entries and leaves 5 bytes unread. Each entry read overwrites
     both outputs, so they are meaningful only on return 0. */
  for (uint32_t i = 0; result == 1 && i < size / 10; ++i) {
    uint16_t entry = 0;
    uint32_t o = 0, l = 0;
    if (KxFilePointerReadUShort(p, &entry) != 0) {
      KX_TRACE_ERROR("KxDatabaseGetHeaderEntry: Failed to read header ID.");
      result = -1;
    } else if (KxFilePointerReadULong(p, &o) != 0) {
      KX_TRACE_ERROR("KxDatabaseGetHeaderEntry: Failed to read offset.");
      result = -1;
    } else if (KxFilePointerReadULong(p, &l) != 0) {
      KX_TRACE_ERROR("KxDatabaseGetHeaderEntry: Failed to read data length.");
      result = -1;
    } else {
      *offset = o;
      *length = l;
      if (entry == id) result = 0;
    }
  }
  KxFilePointerDestroy(p);
  return result;
}
