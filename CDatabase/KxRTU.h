/* A real-time update: a small database file whose entries take precedence
 * over the master database's. Version-7 updates are containers like the
 * master database, with their own index files; version-6 updates hold only a
 * regular-expression list.
 *
 * Standalone mode: the record is on the heap and has a read-write lock that
 * the database object takes for writing while it replaces its current
 * update. Shared modes: the record lives in the pool of one of the two
 * update control blocks, has no lock and is never freed one by one. */
#ifndef KXRTU_H
#define KXRTU_H

#include "KxDatabaseData.h"
#include "KxReadWriteLock.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxRTU_ KxRTU;
typedef struct KxFileHandle_ KxFileHandle;

struct KxRTU_ {
  uint32_t m_version;
  uint32_t m_sequence; /* version-6 files; 0 for version 7 */
  KxDatabaseData m_data;
  KxRegExList* m_regex; /* the data's own list */
  KxReadWriteLock* m_lock; /* standalone mode only */
};

/* Null for a null name or when the set-up fails (nothing left behind). */
KxRTU* KxRTUInit(const char* filename);
/* In the shared modes the record comes from the current update control
 * block's pool (a reader adopts what the writer built there). */
KxRTU* KxRTUInitShared(const char* filename);
KX_ERROR_CODE KxRTUSetup(KxRTU* self, const char* filename);
/* Frees a standalone record; nothing in the shared modes. */
void KxRTUDestroy(KxRTU* self);

/* Opens the file through `file` and reads its header; the handle stays open
 * after the fields read. 76 for a foreign magic. */
KX_ERROR_CODE KxRTUPreLoad(KxRTU* self, const char* filename, KxFileHandle* file);
/* Loads the file named in m_data: 12 when it does not exist, 32 on a
 * checksum mismatch (when validation is on). Leaves the memory pool that was
 * current when it began. */
KX_ERROR_CODE KxRTULoad(KxRTU* self);

/* writeLock 1: the write lock, else the read lock; nothing without a lock. */
void KxRTULock(KxRTU* self, uint8_t writeLock);
void KxRTUUnlock(KxRTU* self, uint8_t writeLock);

KX_ERROR_CODE KxRTUFileOpen(KxRTU* self, KxFileHandle* file);
KX_ERROR_CODE KxRTUIndexFileOpen(KxRTU* self, KxFileHandle* file);

/* Either output may be null; a null update gives 0 and 0. */
void KxRTUGetVersionInfo(const KxRTU* self, uint32_t* version, uint32_t* sequence);
/* "%u.%u" / "%u" into `buffer` when it holds the text and its NUL; the
 * length, else 0 with the buffer untouched. */
uint32_t KxRTUPrintVersion(uint32_t version, uint32_t sequence, char* buffer, uint32_t size);
uint32_t KxRTUPrintVersionV7(uint32_t version, char* buffer, uint32_t size);
uint32_t KxRTUGetVersion(const KxRTU* self, char* buffer, uint32_t size);
/* 0, the header read's error, or 2 when the text does not fit. */
KX_ERROR_CODE KxRTUGetFileVersion(const char* filename, char* buffer, uint32_t size);

/* Looks the URL up in a version-7 update (anything else answers 0 and adds
 * nothing): flags 1 host, 2 address, 4 regular expressions. Binds the handle
 * to the update first when needed. Entries found get reasons 4 and 5. The
 * parameter block's data pointer is restored before returning. */
typedef struct KxDatabaseHandle_ KxDatabaseHandle;
typedef struct KxDatabaseDataParams_ KxDatabaseDataParams;
KX_ERROR_CODE KxRTULookup(KxRTU* self, KxDatabaseHandle* handle, KxDatabaseDataParams* params, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
