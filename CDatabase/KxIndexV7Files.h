/* Small helpers shared by the version-7 index files: big-endian fields
 * through a file handle, the file length and CRC steps, removal, and the
 * index-memory budget of a build. */
#ifndef KXINDEXV7FILES_H
#define KXINDEXV7FILES_H

#include "KxFileHandle.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

KX_ERROR_CODE KxIndexV7Write32(KxFileHandle* f, uint32_t v);
KX_ERROR_CODE KxIndexV7Read32(KxFileHandle* f, uint32_t* v);
KX_ERROR_CODE KxIndexV7Seek(KxFileHandle* f, uint32_t offset, int whence, const char* op);
KX_ERROR_CODE KxIndexV7Tell(KxFileHandle* f, uint32_t* position);
/* Closes `f`, reopens `name` "r+b" and writes at `at` the CRC-32 of the bytes
 * from `from` to the end; the handle is left open. */
KX_ERROR_CODE KxIndexV7WriteCrc(KxFileHandle* f, const char* name, uint32_t from, uint32_t at, const char* op);
/* Compares the stored size and (when the engine validates CRCs) the CRC-32
 * from `from` with the file: 1 usable, 0 stale. The handle is at `from`. */
KX_ERROR_CODE KxIndexV7Check(KxFileHandle* f, uint32_t size, uint32_t crc, uint32_t from, int* usable,
                             const char* op);
/* A missing file is no error; another failure traces and answers 12. */
KX_ERROR_CODE KxIndexV7Remove(const char* name, const char* op);
/* The build's memory budget in bytes, and whether a test set it. */
uint64_t KxIndexV7MemoryBudget(int* fromTest);

#ifdef __cplusplus
}
#endif

#endif
