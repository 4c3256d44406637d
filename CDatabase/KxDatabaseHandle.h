/* A lookup handle: what one thread uses to read one database object. For
 * now the records and the accessors the loaders read through; creation,
 * binding and switching come with the database object's own module.
 *
 * The handle is process-local; its per-handle data (m_handle) comes from the
 * current memory pool (the heap in standalone mode). */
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
};

/* Null when the handle or its per-handle data is missing. */
KxDatabase* KxDatabaseHandleGetDatabase(KxDatabaseHandle* self);
/* The per-handle data's open data file, or null. */
KxFileHandle* KxDatabaseHandleGetDatabaseFileHandle(KxDatabaseHandle* self);

#ifdef __cplusplus
}
#endif

#endif
