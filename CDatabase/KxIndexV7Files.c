/*
 * Wraps the function table of a KxFileHandle in the few steps the index files need, and adds file
 * removal and the memory budget. A writer finishes with KxIndexV7WriteCrc, and a reader later
 * passes the stored size and CRC to KxIndexV7Check. Both must use the same `from`, or the sums
 * cover different bytes.
 */
#include "KxIndexV7Files.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "KxFileSystem.h"
#include "KxTestHooks.h"
#include "KxTrace.h"

KX_ERROR_CODE KxIndexV7Write32(KxFileHandle* f, uint32_t v) { return f->m_vt.m_WriteULong(f->m_filePtr, v); }
KX_ERROR_CODE KxIndexV7Read32(KxFileHandle* f, uint32_t* v) { return f->m_vt.m_ReadULong(f->m_filePtr, v); }

/* The handle's own error code is replaced by KX_ERROR_SEEK_FILE; `op` only names the caller in the
   trace. */
KX_ERROR_CODE KxIndexV7Seek(KxFileHandle* f, uint32_t offset, int whence, const char* op) {
  KX_ERROR_CODE rc = f->m_vt.m_Seek(f->m_filePtr, offset, whence);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("%s: Failed to seek index file.", op);
    return KX_ERROR_SEEK_FILE;
  }
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxIndexV7Tell(KxFileHandle* f, uint32_t* position) { return f->m_vt.m_Tell(f->m_filePtr, position); }

/* The reopening uses "r+b" because the bytes must be read back and one field overwritten without
   emptying the file. `at` has to lie outside the summed range, before `from`; otherwise storing
   the CRC would change the bytes it covers. */
KX_ERROR_CODE KxIndexV7WriteCrc(KxFileHandle* f, const char* name, uint32_t from, uint32_t at, const char* op) {
  f->m_vt.m_Close(f->m_filePtr);
  KX_ERROR_CODE rc = f->m_vt.m_Open(f->m_filePtr, name, "r+b");
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("%s: Failed to open index file %s.", op, name);
    return rc;
  }
  if ((rc = KxIndexV7Seek(f, from, SEEK_SET, op)) != KX_ERROR_SUCCESS) return rc;
  uint32_t crc = f->m_vt.m_CRC32Check(f->m_filePtr, from);
  if ((rc = KxIndexV7Seek(f, at, SEEK_SET, op)) != KX_ERROR_SUCCESS) return rc;
  if ((rc = KxIndexV7Write32(f, crc)) != KX_ERROR_SUCCESS) KX_TRACE_ERROR("%s: Failed to write the CRC32.", op);
  return rc;
}

/* A stale file is not an error: the result is success with *usable 0. The handle is moved back to
   `from` only when the file is usable. */
KX_ERROR_CODE KxIndexV7Check(KxFileHandle* f, uint32_t size, uint32_t crc, uint32_t from, int* usable,
                             const char* op) {
  *usable = 0;
  KX_ERROR_CODE rc = KxIndexV7Seek(f, from, SEEK_SET, op);
  if (rc != KX_ERROR_SUCCESS) return rc;
  if (KxCategorizationEngineGetCRC32Validation()) {
    if (f->m_vt.m_CRC32Check(f->m_filePtr, from) != crc) return KX_ERROR_SUCCESS;
  } else if ((rc = KxIndexV7Seek(f, 0, SEEK_END, op)) != KX_ERROR_SUCCESS) {
    return rc;
  }
  /* Both branches leave the handle at the end of the file, the CRC check by reading up to it, so
     the position is the length of the whole file and not the length after `from`. */
  uint32_t length = 0;
  if ((rc = KxIndexV7Tell(f, &length)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("%s: Failed to get file position.", op);
    return rc;
  }
  *usable = length == size;
  if (*usable) rc = KxIndexV7Seek(f, from, SEEK_SET, op);
  return rc;
}

KX_ERROR_CODE KxIndexV7Remove(const char* name, const char* op) {
  if (KxFileSystemRemove(name) == 0 || errno == ENOENT) return KX_ERROR_SUCCESS;
  KX_TRACE_ERROR("%s: Failed to remove file %s.", op, name);
  return KX_ERROR_FILE;
}

uint64_t KxIndexV7MemoryBudget(int* fromTest) {
  uint64_t test = KxTestGetIndexMemoryBudget();
  if (fromTest != NULL) *fromTest = test != 0;
  /* The test value is already in bytes, the engine's is in units of 2^20. The cast comes before
     the shift, so 4096 gives 4294967296 and does not wrap to 0. */
  return test != 0 ? test : (uint64_t)KxCategorizationEngineGetMaxIndexMem() << 20;
}
