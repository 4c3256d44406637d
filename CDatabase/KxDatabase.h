/* The database object: one master database file and what is loaded with it
 * (category list, embedded-URL list, file data and indexes, multi-term
 * rules, permitted sites, safe search, current and pending update and custom
 * database), its lookup handles and its locks.
 *
 * In standalone mode the object owns m_shared and everything in it, and has
 * its own locks; in the shared modes m_shared lives in shared memory and
 * belongs to its control block, there are no locks, and the engine destroys
 * old objects when they leave its list of old generations. Lock order: a
 * handle's mutex, the old object's master lock, the new object's master
 * lock, the categories lock; the handle-list mutex before any handle mutex
 * when the list is walked. */
#ifndef KXDATABASE_H
#define KXDATABASE_H

#include "KxCEPrimitives.h"
#include "KxCategoryList.h"
#include "KxDatabaseData.h"
#include "KxEmbeddedUrlList.h"
#include "KxMTU.h"
#include "KxPermittedSites.h"
#include "KxReadWriteLock.h"
#include "KxSafeSearch.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxCEStatistics_ KxCEStatistics;
typedef struct KxRTU_ KxRTU;
typedef struct KxCustomDb_ KxCustomDb;

typedef enum KxDatabaseState_ {
  KX_DATABASE_STATE_NOT_LOADED = 0,
  KX_DATABASE_STATE_LOADING = 1,
  KX_DATABASE_STATE_LOADING_RTU = 2,
  KX_DATABASE_STATE_LOADING_CDB = 3,
  KX_DATABASE_STATE_LOADED = 4,
  KX_DATABASE_STATE_MAX = 5
} KxDatabaseState;

typedef struct KxDatabaseShared_ {
  KxCategoryList m_categories;
  KxEmbeddedUrlList m_embeddedUrls;
  KxDatabaseData m_data;
  KxMTU m_mtu;
  KxPermittedSites m_permittedSites;
  KxSafeSearchData m_safeSearch;
  KxRTU* m_newRTU;
  KxRTU* m_currentRTU;
  KxCustomDb* m_newCDB;
  KxCustomDb* m_currentCDB;
} KxDatabaseShared;

typedef struct KxDatabaseHandleListElement_ {
  KxDatabaseHandle* m_handle;
  struct KxDatabaseHandleListElement_* m_next;
  struct KxDatabaseHandleListElement_* m_previous;
} KxDatabaseHandleListElement;

struct KxDatabase_ {
  KxCEStatistics* m_statistics;
  KxCESimpleMutex* m_statisticsMutex;
  uint32_t m_urlStatisticsLevel;
  KxReadWriteLock* m_masterLock;
  KxReadWriteLock* m_categoriesLock;
  KxDatabaseHandle* m_masterHandle;
  KxCESimpleMutex* m_masterHandleMutex;
  KxDatabaseHandleListElement* m_handleList;
  KxCESimpleMutex* m_handleListMutex;
  KxDatabaseState m_state;
  KxDatabaseShared* m_shared;
};

/* Null for a null name or on any failure (nothing left behind). `rtu` may
 * be null. In the reader mode the writer's current generation is adopted
 * when it was made for the same file (and update). */
KxDatabase* KxDatabaseInit(const char* filename, const char* rtu);
/* Standalone mode only; the shared modes' objects go with their generation. */
void KxDatabaseDestroy(KxDatabase* database);
void KxDatabaseDestroyReal(KxDatabase* database);
KX_ERROR_CODE KxDatabaseInitMutexes(KxDatabase* database);
KX_ERROR_CODE KxDatabaseStatisticsInit(KxDatabase* database);
KxDatabaseHandle* KxDatabaseAddHandle(KxDatabase* database, KxDatabaseHandle* handle);
KxDatabaseHandle* KxDatabaseAddHandleNoLock(KxDatabase* database, KxDatabaseHandle* handle);
/* Frees the first element holding `handle`; the handle is not touched. */
void KxDatabaseRemoveHandle(KxDatabase* database, KxDatabaseHandle* handle);
void KxDatabaseRemoveHandleNoLock(KxDatabase* database, KxDatabaseHandle* handle);
void KxDatabaseDestroyHandleListNoMasterLock(KxDatabase* database, uint8_t deleteHandle);
/* Made on first demand; a failed creation is tried again next time. */
KxDatabaseHandle* KxDatabaseGetMasterHandle(KxDatabase* database);
KxCEStatistics* KxDatabaseGetStat(KxDatabase* database);
uint32_t KxDatabaseGetURLStatLevel(KxDatabase* database);
void KxDatabaseSetURLStatLevel(KxDatabase* database, uint32_t level);

/* Null-safe lock helpers (the shared modes have no locks). */
void KxDatabaseLockWrite(KxDatabase* database);
void KxDatabaseUnlockWrite(KxDatabase* database);
void KxDatabaseLockRead(KxDatabase* database);
void KxDatabaseUnlockRead(KxDatabase* database);
/* 1 with the read lock taken (or no lock to take), 0 when a writer holds or
 * waits for it. */
int KxDatabaseTryLockRead(KxDatabase* database);

#ifdef __cplusplus
}
#endif

#endif
