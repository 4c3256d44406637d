/* A lookup handle: what one thread uses to read one database object. The
 * handle is process-local (heap); its per-handle data (m_handle) comes from
 * the current memory pool: the heap in standalone mode, a slot of the
 * current shared handle set otherwise, which only the writing (or sole
 * shared) process fills and readers bind to.
 *
 * One thread uses a handle at a time; the database's master lock orders
 * lookups against switching, the per-handle mutex (standalone) orders
 * invalidation against destruction. */
#ifndef KXDATABASEHANDLE_H
#define KXDATABASEHANDLE_H

#include "KxDatabase.h"
#include "KxFileBufferManager.h"
#include "KxFileHandle.h"
#include "KxFilePointer.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxCESharedMemoryCB_ KxCESharedMemoryCB;

typedef enum KX_DATABASE_HANDLE_STATE_ {
  KX_DBH_INVALID = 0,
  KX_DBH_VALID = 1,
  KX_DBH_VALID_MASTER = 3,
  KX_DBH_VALID_SHARED = 129,
  KX_DBH_VALID_MASTER_SHARED = 131
} KX_DATABASE_HANDLE_STATE;

typedef struct KxDatabaseHandleShared_ {
  uint8_t m_isValid;
  uint64_t m_version;
  KxCESharedMemoryCB* m_control;
  KxCESimpleMutex* m_mutex;
  KxDatabaseShared* m_database;
  KxFileHandle m_dbFile;
  KxFileHandle m_hostIndexFile;
  KxFileBufferCB m_dbFileCB;
  KxFileBufferCB m_hostIndexFileCB;
  KxFileBufferCB* m_rtuFileCB;
  KxFileBufferCB* m_rtuIndexFileCB;
  KxRTU* m_rtu;
  KxRegExList* m_regex;
  KxRegExList* m_rtuRegex;
  KxMTU* m_mtu;
  KxEmbeddedUrlList* m_embeddedUrlList;
  KxCEStatistics* m_urlStatistics;
  uint32_t m_urlStatisticsLevel;
} KxDatabaseHandleShared;

struct KxDatabaseHandle_ {
  uint8_t m_masterHandle;
  uint32_t m_sharedIndex;
  uint64_t m_version;
  KxDatabase* m_database;
  KxFilePointer* m_pointer;
  KxDatabaseHandleShared* m_handle;
  /* Reader processes only: the update's control blocks made by this
   * process (on its heap, with its own files), for `m_rtu`. They never go
   * into the per-handle data, which other processes read. */
  KxFileBufferCB* m_rtuFileCB;
  KxFileBufferCB* m_rtuIndexFileCB;
  KxRTU* m_rtu;
  /* Lookups not yet handed to the database's TPS counter: the handle's
   * thread counts here, on a line no other reader writes. */
  uint32_t m_tpsPending;
};

/* One lookup for the TPS counter of `database`, handed over in batches. */
void KxDatabaseHandleTickTPS(KxDatabaseHandle* self, KxDatabase* database);
/* Hands over what the handle has counted. */
void KxDatabaseHandleFlushTPS(KxDatabaseHandle* self, KxDatabase* database);

/* The first handle of a database is its master. Null on failure (traced). */
KxDatabaseHandle* KxDatabaseHandleInit(KxDatabase* database);
/* `newSlot` (may be null) is set when a shared slot was empty before. */
KxDatabaseHandle* KxDatabaseHandleInitEx(KxDatabase* database, uint8_t master, uint8_t* newSlot);
/* Rebinds to another database; the database pointer is set in every case. */
KX_ERROR_CODE KxDatabaseHandleSetup(KxDatabaseHandle* self, KxDatabase* database, uint8_t master);
/* Rebinds to the current shared generation; null on failure. */
KxDatabaseHandle* KxDatabaseHandleReset(KxDatabaseHandle* self, KxDatabase* database);
void KxDatabaseHandleDestroy(KxDatabaseHandle* self);
void KxDatabaseHandleInvalidate(KxDatabaseHandle* self);
void KxDatabaseHandleCloseFiles(KxDatabaseHandle* self);
/* Frees this process's update blocks (reader mode; a no-op otherwise). Every
 * path that frees a handle record or rebinds it calls this. */
void KxDatabaseHandleDestroyProcessBlocks(KxDatabaseHandle* self);

/* Null when the handle or its per-handle data is missing. */
KxDatabase* KxDatabaseHandleGetDatabase(KxDatabaseHandle* self);
/* The per-handle data's open data file, or null. */
KxFileHandle* KxDatabaseHandleGetDatabaseFileHandle(KxDatabaseHandle* self);
KxFileBufferCB* KxDatabaseHandleGetDatabaseFileCB(KxDatabaseHandle* self);
KxFileBufferCB* KxDatabaseHandleGetHostIndexFileCB(KxDatabaseHandle* self);
/* The per-handle data's blocks; in a reader process the handle's own. */
KxFileBufferCB* KxDatabaseHandleGetRTUFileCB(KxDatabaseHandle* self, KxRTU* rtu);
KxFileBufferCB* KxDatabaseHandleGetRTUIndexFileCB(KxDatabaseHandle* self, KxRTU* rtu);
KxCEStatistics* KxDatabaseHandleGetStat(KxDatabaseHandle* self);
uint32_t KxDatabaseHandleGetURLStatLevel(KxDatabaseHandle* self);
void KxDatabaseHandleSetURLStatLevel(KxDatabaseHandle* self, uint32_t level);
/* The database's list, or the handle's copy when the engine duplicates
 * expressions (renewed when the list's version changes). */
KxRegExList* KxDatabaseHandleGetRegex(KxDatabaseHandle* self);
/* The same for the current update's list; null without an update. */
KxRegExList* KxDatabaseHandleGetRegexRTU(KxDatabaseHandle* self);
KX_ERROR_CODE KxDatabaseHandleRTUSetup(KxDatabaseHandle* self, KxRTU* rtu);
KX_ERROR_CODE KxDatabaseHandleSharedModeFullInitialize(KxDatabaseHandle* self, KxDatabase* database);

/* Per-handle data. */
KxDatabaseHandleShared* KxDatabaseHandleSharedInit(KxDatabase* database, uint8_t master);
KX_ERROR_CODE KxDatabaseHandleSharedSetup(KxDatabaseHandleShared* self, KxDatabase* database);
void KxDatabaseHandleSharedDestroy(KxDatabaseHandleShared* self);
void KxDatabaseHandleSharedDestroyPtrs(KxDatabaseHandleShared* self);
void KxDatabaseHandleSharedDestroyRegexRegisters(KxDatabaseHandleShared* self);
void KxDatabaseHandleSharedCloseFiles(KxDatabaseHandleShared* self);
KxMTU* KxDatabaseHandleSharedGetMTU(KxDatabaseHandleShared* self);
KxEmbeddedUrlList* KxDatabaseHandleSharedGetEmbeddedUrlList(KxDatabaseHandleShared* self);
KxFileBufferCB* KxDatabaseHandleSharedGetRTUFileCB(KxDatabaseHandleShared* self, KxRTU* rtu);
KxFileBufferCB* KxDatabaseHandleSharedGetRTUIndexFileCB(KxDatabaseHandleShared* self, KxRTU* rtu);
void KxDatabaseHandleSharedDestroyRTUFileCB(KxDatabaseHandleShared* self);
void KxDatabaseHandleSharedDestroyRTUIndexFileCB(KxDatabaseHandleShared* self);
KX_ERROR_CODE KxDatabaseHandleSharedRTUSetup(KxDatabaseHandleShared* self, KxRTU* rtu, uint8_t preload);

#ifdef __cplusplus
}
#endif

#endif
