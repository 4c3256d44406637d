/*
 * Creates, shares out and tears down the database record. The record itself is private to a
 * process and holds the locks, statistics, master handle and handle list; the categories, updates
 * and file data sit in a shared part, which is heap memory in standalone mode and otherwise comes
 * from the writer's shared memory pool. Standalone() chooses between these two lives in creation
 * and teardown alike. Locks exist in standalone mode alone, so the lock helpers let a record
 * without them through. Where both are needed, the handle list's mutex is taken before the master
 * lock.
 */
#include "KxDatabase.h"

#include <string.h>

#include "KxCESharedMemory.h"
#include "KxCEStatistics.h"
#include "KxCategorizationEngine.h"
#include "KxCustomDb.h"
#include "KxDatabaseHandle.h"
#include "KxMemory.h"
#include "KxRTU.h"
#include "KxTrace.h"

static KxMemoryEnvironmentMode Mode(void) { return g_sharedMode != NULL ? g_sharedMode->m_mode : KX_MEM_STANDALONE; }
/* Also true when a shared mode is set but no shared memory exists. Mode() can then still say
   reader or writer, so testing the mode alone does not tell whether the shared part is on the
   heap. */
static int Standalone(void) { return Mode() == KX_MEM_STANDALONE || KxCESharedMemoryGet() == NULL; }

/* A null record or one without a master lock passes straight through here and in the matching
   unlock, so callers need not know the mode. */
void KxDatabaseLockWrite(KxDatabase* d) {
  if (d != NULL && d->m_masterLock != NULL) KxReadWriteLockLockWrite(d->m_masterLock);
}
void KxDatabaseUnlockWrite(KxDatabase* d) {
  if (d != NULL && d->m_masterLock != NULL) KxReadWriteLockUnlockWrite(d->m_masterLock);
}
void KxDatabaseLockRead(KxDatabase* d) {
  if (d != NULL && d->m_masterLock != NULL) KxReadWriteLockLockRead(d->m_masterLock);
}
/* Reports success when there is no lock to take; the later unlock then does nothing, which keeps
   the pair balanced. */
int KxDatabaseTryLockRead(KxDatabase* d) {
  return d == NULL || d->m_masterLock == NULL || KxReadWriteLockTryLockRead(d->m_masterLock);
}
void KxDatabaseUnlockRead(KxDatabase* d) {
  if (d != NULL && d->m_masterLock != NULL) KxReadWriteLockUnlockRead(d->m_masterLock);
}

/* Clears the field as well, so later null checks see that the lock is gone. The lock may be null
   already, as when KxDatabaseInitMutexes failed before reaching it. */
static void DestroyLock(KxReadWriteLock** lock) {
  KxReadWriteLockDestroy(*lock);
  *lock = NULL;
}
static void DestroyMutex(KxCESimpleMutex** mutex) {
  KxSimpleMutexDestroy(*mutex);
  *mutex = NULL;
}

/* Outside standalone mode this succeeds without creating a lock, and the fields keep the null they
   got from the zeroed record. In standalone mode it is all or nothing: the chain stops at the
   first failure. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseInitMutexes(KxDatabase* d) {
  if (d == NULL) return KX_ERROR_NULL_POINTER;
  if (!Standalone()) return KX_ERROR_SUCCESS;
  const char* failure = NULL;
  if ((d->m_categoriesLock = KxReadWriteLockInit()) == NULL)
    failure = "KxDatabaseInitMutexes: Failed to initialize Category List read/write lock.";
  else if ((d->m_masterLock = KxReadWriteLockInit()) == NULL)
    failure = "KxDatabaseInitMutexes: Failed to initialize database read/write lock.";
  else if ((d->m_masterHandleMutex = KxSimpleMutexInit()) == NULL)
    failure = "KxDatabaseInitMutexes: Failed to initialize handle mutex.";
  else if ((d->m_handleListMutex = KxSimpleMutexInit()) == NULL)
    failure = "KxDatabaseInitMutexes: Failed to initialize handle list mutex.";
  if (failure == NULL) return KX_ERROR_SUCCESS;
  KX_TRACE_ERROR("%s", failure);
  /* Locks the chain did not reach are still null, so the four can be cleared alike. */
  DestroyLock(&d->m_categoriesLock);
  DestroyLock(&d->m_masterLock);
  DestroyMutex(&d->m_masterHandleMutex);
  DestroyMutex(&d->m_handleListMutex);
  return KX_ERROR_FAILED_ALLOCATION;
}

/* Works on local variables and stores them at the end, so a failure leaves the record without
   half-built statistics. When statistics are disabled it succeeds with a null object, and readers
   of m_statistics must expect that. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseStatisticsInit(KxDatabase* d) {
  if (d == NULL) return KX_ERROR_NULL_POINTER;
  KxCEStatistics* statistics = NULL;
  KxCESimpleMutex* mutex = NULL;
  if (!KxCategorizationEngineIsStatisticsDisabled()) {
    /* In the shared modes no mutex is made and the statistics object is created with null. */
    if (Standalone() && (mutex = KxSimpleMutexInit()) == NULL) {
      KX_TRACE_ERROR("KxDatabaseInitStatistics: Failed to initialize statistics mutex.");
      return KX_ERROR_FAILED_ALLOCATION;
    }
    if ((statistics = KxCEStatisticsInit(mutex)) == NULL) {
      KX_TRACE_ERROR("KxDatabaseInit: Failed to initialize statistics object.");
      KxSimpleMutexDestroy(mutex);
      return KX_ERROR_FAILED_ALLOCATION;
    }
    KxCEStatCounter* tps = KxCEStatGetCounter(statistics, 0);
    if (tps == NULL) {
      KX_TRACE_ERROR("KxDatabaseInit: Failed to initialize TPS counter object.");
      /* The statistics object was given the mutex, so it goes first; KxDatabaseDestroyReal keeps
         the same order. */
      KxCEStatisticsDestroy(statistics);
      KxSimpleMutexDestroy(mutex);
      return KX_ERROR_FAILED_ALLOCATION;
    }
    KxCEStatCounterStart(tps);
  }
  /* The level is stored even when statistics are disabled, so KxDatabaseGetURLStatLevel still
     answers with it. */
  d->m_statistics = statistics;
  d->m_statisticsMutex = mutex;
  d->m_urlStatisticsLevel = KxCategorizationEngineGetURLStatLevel();
  if (statistics != NULL) KxCEStatURLStatCounterStartStop(statistics, d->m_urlStatisticsLevel);
  return KX_ERROR_SUCCESS;
}

/* The reader adopts the writer's generation only when it was made for the
 * same database file and update. */
static KxDatabaseShared* AdoptWriters(KxCESharedMemoryCB* cb, const char* filename, const char* rtu) {
  if (cb == NULL) {
    KX_TRACE_ERROR("KxDatabaseInit: Got null pointer for database control block in READER shared mode");
    return NULL;
  }
  KxDatabaseShared* shared = (KxDatabaseShared*)cb->m_data;
  if (shared == NULL) {
    KX_TRACE_ERROR("KxDatabaseInit: Got database null pointer in database's control block in READER shared mode");
    return NULL;
  }
  /* Zero means that the shared data matches the file name. */
  int ok = KxDatabaseDataValidate(&shared->m_data, filename) == 0;
  if (ok && rtu != NULL && shared->m_currentRTU != NULL &&
      KxDatabaseDataValidate(&shared->m_currentRTU->m_data, rtu) != 0) {
    KX_TRACE_ERROR("KxDatabaseInit: Failed validate RTU name in READER shared mode.");
    ok = 0;
  }
  /* The name comparison above is skipped when either side has no update. This test catches the
     remaining case: a reader that asks for an update while the writer has none current, or the
     reverse, is refused. */
  if (ok && (rtu == NULL) != (shared->m_currentRTU == NULL)) {
    KX_TRACE_ERROR("KxDatabaseInit: RTU mismatch in READER shared mode. Existing [%p] but incoming [%p]",
                   (void*)shared->m_currentRTU, (const void*)rtu);
    ok = 0;
  }
  if (!ok) {
    KX_TRACE_ERROR("KxDatabaseInit: Failed to validate shared database in database's control block in READER shared "
                   "mode");
    return NULL;
  }
  return shared;
}

/* Returns null on failure, with the memory pool that was current on entry set again wherever this
   function replaced it. A reader joins a shared part that is already filled; the other modes build
   their own. */
KX_URLDB_API KxDatabase* KxDatabaseInit(const char* filename, const char* rtu) {
  if (filename == NULL) {
    KX_TRACE_ERROR("KxDatabaseInit: Null pointer passed for dbFilename.");
    return NULL;
  }
  const KxMemoryEnvironmentMode mode = Mode();
  const int standalone = Standalone();
  KxCEMemoryPool* previous = g_memoryPool;
  KxDatabaseShared* shared = NULL;
  if (standalone) {
    shared = (KxDatabaseShared*)KxCallocO(1, sizeof *shared);
    if (shared == NULL) {
      KX_TRACE_ERROR("KxDatabaseInit: Failed to allocate memory for database.");
      return NULL;
    }
  } else {
    /* Fetched before the switch, so this is the block that was current on entry. */
    KxCESharedMemoryCB* cb = KxCESharedMemoryGetCurrentDatabaseControlBlock(NULL);
    KxCategorizationEngineSwitchSharedDatabase();
    if (mode == KX_MEM_READER) {
      if ((shared = AdoptWriters(cb, filename, rtu)) == NULL) return NULL;
    } else {
      if (cb != NULL) {
        /* The pool is reset and made current before the first allocation, so that the shared part
           and what is built inside it come from shared memory. From here on, an exit has to put
           the previous pool back. */
        KxCEMemoryPoolReset(&cb->m_pool);
        KxCEMemoryPoolSet(&cb->m_pool);
        shared = (KxDatabaseShared*)KxCallocO(1, sizeof *shared);
        /* This pointer is how a reader's AdoptWriters finds the shared part. */
        cb->m_data = shared;
      }
      /* Covers both a missing control block and a failed allocation. */
      if (shared == NULL) {
        KX_TRACE_ERROR("KxDatabaseInit: Failed to allocate memory for database from shared memory");
        KxCEMemoryPoolSet(previous);
        return NULL;
      }
    }
  }
  /* Taken from the heap in the shared modes too, because the record's pointers belong to this
     process. */
  KxDatabase* d = (KxDatabase*)KxCallocHeapO(1, sizeof *d);
  if (d == NULL) {
    KX_TRACE_ERROR("KxDatabaseInit: Failed to allocate memory for database.");
    if (standalone) KxFreeO(shared);
    KxCEMemoryPoolSet(previous);
    return NULL;
  }
  d->m_shared = shared;
  d->m_state = KX_DATABASE_STATE_NOT_LOADED;
  /* The writer has filled the shared part, so a reader must not initialise it again. Its record is
     returned with null locks and null statistics. */
  if (mode == KX_MEM_READER && !standalone) return d;

  const char* failure = NULL;
  if (KxDatabaseInitMutexes(d) != KX_ERROR_SUCCESS)
    failure = "KxDatabaseInit: Failed to initialize mutexes";
  else if (KxDatabaseStatisticsInit(d) != KX_ERROR_SUCCESS)
    failure = "KxDatabaseInit: Failed to initialize statistics";
  else if (KxDatabaseDataInit(&shared->m_data, filename) == NULL)
    failure = "KxDatabaseInit: Failed to initialize database data.";
  if (failure == NULL) {
    KxCategoryListInit(&shared->m_categories);
    KxEmbeddedUrlListInit(&shared->m_embeddedUrls);
    KxMTUInit(&shared->m_mtu);
    KxPermittedSitesInit(&shared->m_permittedSites);
    KxSafeSearchInit(&shared->m_safeSearch);
    /* The update is stored as the new one, and m_currentRTU stays null here. AdoptWriters compares
       the current one, so the two fields are not interchangeable. */
    if (rtu != NULL && (shared->m_newRTU = KxRTUInitShared(rtu)) == NULL)
      failure = "KxDatabaseInit: Failed to initialize RTU";
  }
  if (failure != NULL) {
    KX_TRACE_ERROR("%s", failure);
    /* The steps after the failed one have not run, so the teardown has to cope with null locks and
       with lists that are merely zeroed. */
    KxDatabaseDestroyReal(d);
    KxCEMemoryPoolSet(previous);
    return NULL;
  }
  KxCEMemoryPoolSet(previous);
  return d;
}

/* Has no effect in the shared modes; there the record goes away through KxDatabaseDestroyReal. */
KX_URLDB_API void KxDatabaseDestroy(KxDatabase* d) {
  if (Standalone()) KxDatabaseDestroyReal(d);
}

/* In standalone mode frees the shared part and the record; in the other modes frees this process's
   record and handles and leaves the shared part in place. The caller must not use the record
   afterwards, and no other thread may still be about to lock it, since the locks go too. */
KX_URLDB_API void KxDatabaseDestroyReal(KxDatabase* d) {
  if (d == NULL) return;
  /* The list is emptied before the master lock is taken: a switch takes the
   * list's mutex first and the master lock inside it. */
  const KxMemoryEnvironmentMode mode = Mode();
  /* Shared and writer modes delete the handles with the list. Otherwise just the list's elements
     are freed, and the handles stay with whoever holds them. */
  KxDatabaseDestroyHandleListNoMasterLock(d, (uint8_t)(mode == KX_MEM_SHARED || mode == KX_MEM_WRITER));
  KxDatabaseLockWrite(d);
  if (Standalone() && d->m_shared != NULL) {
    KxDatabaseShared* s = d->m_shared;
    if (d->m_categoriesLock != NULL) KxReadWriteLockLockWrite(d->m_categoriesLock);
    KxCategoryListDestroy(&s->m_categories);
    if (d->m_categoriesLock != NULL) KxReadWriteLockUnlockWrite(d->m_categoriesLock);
    DestroyLock(&d->m_categoriesLock);
    KxEmbeddedUrlListDestroy(&s->m_embeddedUrls);
    KxMTUDestroy(&s->m_mtu);
    KxPermittedSitesDestroy(&s->m_permittedSites);
    KxSafeSearchDestroy(&s->m_safeSearch);
    KxRTUDestroy(s->m_newRTU);
    /* New and current may be the same object, which must be destroyed once. The custom databases
       below follow the same rule. */
    if (s->m_currentRTU != s->m_newRTU) KxRTUDestroy(s->m_currentRTU);
    s->m_newRTU = s->m_currentRTU = NULL;
    KxCustomDbDestroy(s->m_newCDB);
    if (s->m_currentCDB != s->m_newCDB) KxCustomDbDestroy(s->m_currentCDB);
    s->m_newCDB = s->m_currentCDB = NULL;
    if (d->m_statistics != NULL) KxCEStatisticsDestroy(d->m_statistics);
    d->m_statistics = NULL;
    DestroyMutex(&d->m_statisticsMutex);
    /* The master handle pins pages of the file data's caches: it goes first. */
    KxSimpleMutexLock(d->m_masterHandleMutex);
    /* The master handle is in no list: unbound first, it leaves no list. */
    if (d->m_masterHandle != NULL) {
      /* With no database to go back to, the handle's destruction does not reach into this record,
         whose master lock and handle mutex are held here. */
      d->m_masterHandle->m_database = NULL;
      KxDatabaseHandleDestroy(d->m_masterHandle);
    }
    d->m_masterHandle = NULL;
    KxSimpleMutexUnlock(d->m_masterHandleMutex);
    KxDatabaseDataDestroy(&s->m_data);
    DestroyMutex(&d->m_masterHandleMutex);
    DestroyMutex(&d->m_handleListMutex);
    /* Released before it is destroyed. The shared part is freed last, because the lists torn down
       above were stored inside it. */
    KxDatabaseUnlockWrite(d);
    DestroyLock(&d->m_masterLock);
    KxFreeO(s);
  } else if (!Standalone()) {
    /* The record is this process's; the shared part stays for the others.
     * The files the master handle opened are this process's too. */
    if (d->m_masterHandle != NULL) {
      /* A reader leaves the handle's shared half alone, and frees just its own blocks, file
         pointer and handle. */
      if (mode != KX_MEM_READER) KxDatabaseHandleSharedDestroy(d->m_masterHandle->m_handle);
      KxDatabaseHandleDestroyProcessBlocks(d->m_masterHandle);
      KxFilePointerDestroy(d->m_masterHandle->m_pointer);
      KxFreeHeapO(d->m_masterHandle);
      d->m_masterHandle = NULL;
    }
  }
  /* The engine is told while the record's address is still valid. */
  KxCategorizationEngineDestroyDatabase(d);
  d->m_masterLock = NULL;
  d->m_shared = NULL;
  KxFreeHeapO(d);
}

/* The caller must hold m_handleListMutex. The handle goes to the front of the list, without a
   check for duplicates: one added twice has two elements and needs two removals. Null means that
   an argument was null or the element could not be allocated. */
KX_URLDB_API KxDatabaseHandle* KxDatabaseAddHandleNoLock(KxDatabase* d, KxDatabaseHandle* handle) {
  if (d == NULL) {
    KX_TRACE_ERROR("KxDatabaseAddHandleNoLock: Null database pointer passed.");
    return NULL;
  }
  if (handle == NULL) {
    KX_TRACE_ERROR("KxDatabaseAddHandleNoLock: Null database handle pointer passed.");
    return NULL;
  }
  KxDatabaseHandleListElement* e = (KxDatabaseHandleListElement*)KxCallocHeapO(1, sizeof *e);
  if (e == NULL) return NULL;
  e->m_handle = handle;
  e->m_next = d->m_handleList;
  /* The new element's own m_previous stays null from the zeroed allocation, which is how removal
     recognises the head. */
  if (d->m_handleList != NULL) d->m_handleList->m_previous = e;
  d->m_handleList = e;
  return handle;
}

KX_URLDB_API KxDatabaseHandle* KxDatabaseAddHandle(KxDatabase* d, KxDatabaseHandle* handle) {
  if (d == NULL) {
    KX_TRACE_ERROR("KxDatabaseAddHandle: Null database pointer passed.");
    return NULL;
  }
  if (handle == NULL) return NULL;
  KxSimpleMutexLock(d->m_handleListMutex);
  KxDatabaseHandle* result = KxDatabaseAddHandleNoLock(d, handle);
  KxSimpleMutexUnlock(d->m_handleListMutex);
  return result;
}

/* The caller must hold m_handleListMutex. Unlinks and frees the first element for the handle but
   not the handle itself; an unknown handle changes nothing. */
KX_URLDB_API void KxDatabaseRemoveHandleNoLock(KxDatabase* d, KxDatabaseHandle* handle) {
  if (d == NULL || handle == NULL) {
    KX_TRACE_ERROR("KxDatabaseRemoveHandleNoLock: Null database pointer passed.");
    return;
  }
  for (KxDatabaseHandleListElement* e = d->m_handleList; e != NULL; e = e->m_next) {
    if (e->m_handle != handle) continue;
    /* In a list A, B, C, removing B makes A's next C and C's previous A; removing A makes B the
       head instead. */
    if (e->m_previous != NULL)
      e->m_previous->m_next = e->m_next;
    else
      d->m_handleList = e->m_next;
    if (e->m_next != NULL) e->m_next->m_previous = e->m_previous;
    KxFreeHeapO(e);
    return;
  }
}

KX_URLDB_API void KxDatabaseRemoveHandle(KxDatabase* d, KxDatabaseHandle* handle) {
  /* Without a list mutex, as outside standalone mode, the list is left as it is. */
  if (d == NULL || d->m_handleListMutex == NULL) return;
  KxSimpleMutexLock(d->m_handleListMutex);
  KxDatabaseRemoveHandleNoLock(d, handle);
  KxSimpleMutexUnlock(d->m_handleListMutex);
}

/* Must be called without the list's mutex, which it takes itself. The handles are destroyed when
   deleteHandle is exactly 1; another value frees the elements alone. */
KX_URLDB_API void KxDatabaseDestroyHandleListNoMasterLock(KxDatabase* d, uint8_t deleteHandle) {
  if (d == NULL) return;
  KxSimpleMutexLock(d->m_handleListMutex);
  const KxMemoryEnvironmentMode mode = Mode();
  KxDatabaseHandleListElement* e = d->m_handleList;
  while (e != NULL) {
    /* Read before the element is freed below. */
    KxDatabaseHandleListElement* next = e->m_next;
    KxDatabaseHandle* h = e->m_handle;
    if (deleteHandle == 1 && h != NULL) {
      /* Invalidated first, while its parts still exist; the handle's own memory goes last because
         the calls between read its fields. */
      KxDatabaseHandleInvalidate(h);
      if (mode == KX_MEM_SHARED || mode == KX_MEM_WRITER) KxDatabaseHandleSharedDestroy(h->m_handle);
      KxDatabaseHandleDestroyProcessBlocks(h);
      KxFilePointerDestroy(h->m_pointer);
      KxFreeHeapO(h);
    }
    KxFreeHeapO(e);
    e = next;
  }
  d->m_handleList = NULL;
  KxSimpleMutexUnlock(d->m_handleListMutex);
}

/* Creates the handle on first use, under the mutex, so that concurrent callers get the same one.
   If creation fails, null is returned and the next call tries again. The record owns the handle,
   and it is not put in the handle list. */
KX_URLDB_API KxDatabaseHandle* KxDatabaseGetMasterHandle(KxDatabase* d) {
  if (d == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetMasterHandle: Null database pointer passed.");
    return NULL;
  }
  KxSimpleMutexLock(d->m_masterHandleMutex);
  if (d->m_masterHandle == NULL) {
    /* The master handle counts against the configured number of handles, so 4 becomes 3; the test
       for zero keeps the count from going below it. */
    if (Mode() == KX_MEM_SHARED && !Standalone() && g_sharedMode->m_numberOfHandles > 0)
      g_sharedMode->m_numberOfHandles--;
    d->m_masterHandle = KxDatabaseHandleInit(d);
  }
  KxDatabaseHandle* h = d->m_masterHandle;
  KxSimpleMutexUnlock(d->m_masterHandleMutex);
  return h;
}

/* Null is also a normal answer, for a record whose statistics are disabled or that belongs to a
   reader. */
KX_URLDB_API KxCEStatistics* KxDatabaseGetStat(KxDatabase* d) {
  if (d == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetStat: Null pointer passed for database.");
    return NULL;
  }
  return d->m_statistics;
}

KX_URLDB_API uint32_t KxDatabaseGetURLStatLevel(KxDatabase* d) {
  if (d == NULL) {
    KX_TRACE_ERROR("KxDatabaseGetURLStatLevel: Passed null pointer.");
    return 0;
  }
  return d->m_urlStatisticsLevel;
}

KX_URLDB_API void KxDatabaseSetURLStatLevel(KxDatabase* d, uint32_t level) {
  if (d == NULL) {
    KX_TRACE_ERROR("KxDatabaseSetURLStatLevel: Passed null pointer.");
    return;
  }
  /* Stored even without a statistics object; when there is one, its URL counters follow the new
     level at once. */
  d->m_urlStatisticsLevel = level;
  if (d->m_statistics != NULL) KxCEStatURLStatCounterStartStop(d->m_statistics, level);
}
