/* Lock-file mutex: excludes other processes (and other objects of this
 * process) by the existence and content of a small file next to the data it
 * guards. Write lock: one holder, the file holds the big-endian value 0.
 * Read lock: any number of holders, the file holds their count. Flag lock:
 * one holder, the empty file's existence is the lock.
 *
 * While held, the object also keeps a descriptor of the lock file under an
 * open-file-description lock (shared for read, exclusive otherwise). A
 * contender that finds the file but can lock it exclusively knows that every
 * holder has died and takes the file over as if it were absent, so a crash
 * never leaves the directory locked for good.
 *
 * An object is not thread-safe; use one per thread. */
#ifndef KXFILEMUTEX_H
#define KXFILEMUTEX_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KxFileMutexType_ {
  KX_FMTX_WRITE = 0,
  KX_FMTX_READ = 1,
  KX_FMTX_FLAG = 2,
  KX_FMTX_MAX = 3
} KxFileMutexType;

typedef struct KxFileMutex_ {
  char m_locked;
  char* m_filename;
  KxFileMutexType m_type;
  int m_file;     /* open during an operation, else -1 */
  int m_holdFile; /* kept open under the kernel lock while held, else -1 */
} KxFileMutex;

#define KX_FMTX_WAIT_FOREVER 0xFFFFFFFFu

/* Null for a null name, an invalid type or no memory. */
KxFileMutex* KxFileMutexInit(const char* fileName, KxFileMutexType type);
KxFileMutex* KxFileMutexInitEx(KxDatabaseData* fileData, const char* fileName, KxFileMutexType type);
/* 0 when taken (or already held by this object); 94 when another holder
 * keeps it past `waitSeconds` (a read lock against a writer fails at once);
 * 20/21 when the value cannot be read/written. Waits sleep 100 ms steps. */
KX_ERROR_CODE KxFileMutexLock(KxFileMutex* mutex, uint32_t waitSeconds);
/* 0 when released or not held; the last holder removes the file. */
KX_ERROR_CODE KxFileMutexUnlock(KxFileMutex* mutex);
/* Releases a held lock and frees the object. Null is ignored. */
void KxFileMutexDestroy(KxFileMutex* mutex);
/* 0: the file was created and is open in m_file; 13: it exists (write and
 * read kinds: left open in m_file) or cannot be opened. */
KX_ERROR_CODE KxFileMutexOpenFile(KxFileMutex* mutex, int create);
KX_ERROR_CODE KxFileMutexReadMutexFileValue(KxFileMutex* mutex, uint32_t* value);
KX_ERROR_CODE KxFileMutexWriteMutexFileValue(KxFileMutex* mutex, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
