/* The database object: one master database file and what is loaded with it.
 * For now the records and the handle list's element; creation, loading and
 * switching come with the database object's own module.
 *
 * In standalone mode the object owns m_shared and everything in it; in the
 * shared modes m_shared lives in shared memory and belongs to its control
 * block. */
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

#ifdef __cplusplus
}
#endif

#endif
