/*
 * Holds the engine object of the process and the settings that the rest of the library reads
 * through it. Init builds the object under its own mutex and publishes it in s_engine; Engine()
 * hands it out once m_initialized is set, and calls that need it return a fallback value while
 * Engine() answers null. KxCategorizationEngineSetMemoryEnvironment may follow Init to attach a
 * shared block, after which the engine mutex is gone and the caller must serialise. The current
 * database hangs off the engine, and replaced ones may be parked in m_freeDbList. Destroy
 * unpublishes the object before taking it apart.
 */
#include "KxCategorizationEngine.h"

#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "KxCESharedMemory.h"
#include "KxDatabase.h"
#include "KxDatabaseData.h"
#include "KxEncryptedFile.h"
#include "KxFileBufferManager.h"
#include "KxMemory.h"
#include "KxRTU.h"
#include "KxReadWriteLock.h"

enum { kVersionMajor = 5, kVersionMinor = 5, kVersionMaintenance = 0, kVersionBuild = 13, kMaxOldDatabases = 20 };
/* 8 GiB, the 8192 megabytes named in the error message of the size check. */
static const uint64_t kMinimalBlock = 8589934592ull;

/* These are atomic because they are read without the engine mutex. The trace object has a pointer
   of its own so that tracing works while Init is still running and Engine() answers null. */
static _Atomic(KxCategorizationEngine*) s_engine;
static _Atomic(KxTraceObject*) s_traceObject;
static _Atomic(KxTraceHandler) s_traceHandler;
/* Points into the engine object, so it is valid from Init to Destroy and null otherwise. */
KxCESharedModeCB* g_sharedMode;

#define NOT_INITIALIZED(fn) KX_TRACE_ERROR(fn ": Categorization Engine is not yet initialized.")

/* Init stores s_engine before the object is complete, so the flag is tested as well as the
   pointer. The result is not pinned: callers must not let Destroy run while they use it. */
static KxCategorizationEngine* Engine(void) {
  KxCategorizationEngine* e = atomic_load(&s_engine);
  return e != NULL && e->m_initialized ? e : NULL;
}

KxTraceObject* KxCategorizationEngineGetTraceObject(void) { return atomic_load(&s_traceObject); }

/* The handler is kept outside the engine, so it can be set before Init and outlasts Destroy. */
KX_URLDB_API int KxCategorizationEngineSetTraceHandler(void (*handler)(uint32_t, const char*)) {
  atomic_store(&s_traceHandler, handler);
  return KX_ERROR_SUCCESS;
}

KX_URLDB_API void (*KxCategorizationEngineGetTraceHandler(void))(uint32_t, const char*) {
  return atomic_load(&s_traceHandler);
}

KX_URLDB_API uint8_t KxCategorizationEngineIsInitialized(void) { return Engine() != NULL; }

/* Releases what a failed Init made; the process is left without an engine. */
static void Discard(KxCategorizationEngine* e) {
  /* The trace pointer is cleared before its object is destroyed, so later traces do not reach
     freed memory. The caller must hold the engine mutex, which is released and destroyed here. */
  atomic_store(&s_traceObject, NULL);
  KxTraceObjectDestroy(e->m_traceObject);
  atomic_store(&s_engine, NULL);
  g_sharedMode = NULL;
  KxSimpleMutexUnlock(e->m_mutex);
  KxSimpleMutexDestroy(e->m_mutex);
  KxFreeO(e);
}

static KX_ERROR_CODE CheckBufferManager(KxFileBufferManagerParams* out, uint32_t maxBuffers, uint32_t bufferSize,
                                        uint32_t forSwap, KxCEPreloadType preload, int database) {
  out->m_maxBuffers = maxBuffers;
  out->m_bufferSize = bufferSize;
  out->m_maxBuffersForSwap = forSwap;
  out->m_preloadType = preload;
  /* The limits check gets the filled struct before validation, and the traces below print the
     values as they stand after both. */
  KxFileBufferManagerLimitsCheck(out, database);
  KX_ERROR_CODE rc = KxFileBufferManagerValidateParams(out);
  if (rc != KX_ERROR_SUCCESS) {
    if (database)
      KX_TRACE_ERROR("KxCategorizationEngineInit: Failed to validate database buffer manager parameters");
    else
      KX_TRACE_ERROR("KxCategorizationEngineInit: Failed to validate host index buffer manager parameters");
    return rc;
  }
  if (database)
    KxTraceDebug(
        "KxCategorizationEngineInit: Using following params for DB buffer manager : maxBuffers: %u; bufferSize: %u; "
        "maxBuffersForSwap: %u; Preload type: %u",
        out->m_maxBuffers, out->m_bufferSize, out->m_maxBuffersForSwap, (unsigned)out->m_preloadType);
  else
    KxTraceDebug(
        "KxCategorizationEngineInit: Using following params for Host index buffer manager : maxBuffers: %u; "
        "bufferSize: %u; maxBuffersForSwap: %u; Preload type: %u",
        out->m_maxBuffers, out->m_bufferSize, out->m_maxBuffersForSwap, (unsigned)out->m_preloadType);
  return KX_ERROR_SUCCESS;
}

/* Call it from one thread, as the test for an existing engine comes before any lock. The mutex
   taken below is held until the end; each later failure goes through Discard, which releases it. */
KX_URLDB_API int KxCategorizationEngineInit(KxCategorizationEngineInitParams* params) {
  if (params == NULL) {
    KX_TRACE_ERROR("KxCategorizationEngineInit: Passed NULL pointer for initParams.");
    return KX_ERROR_NULL_POINTER;
  }
  /* A second call keeps the running engine and ignores the new parameters, yet reports success. */
  if (Engine() != NULL) {
    KX_TRACE_ERROR("KxCategorizationEngineInit: Categorization Engine is already initialized.");
    return KX_ERROR_SUCCESS;
  }
  KxCategorizationEngine* e = (KxCategorizationEngine*)KxCallocHeapO(1, sizeof *e);
  if (e == NULL) return KX_ERROR_FAILED_ALLOCATION;
  e->m_mutex = KxSimpleMutexInit();
  if (e->m_mutex == NULL) {
    KxFreeHeapO(e);
    return KX_ERROR_MUTEX_INIT;
  }
  KxSimpleMutexLock(e->m_mutex);

  /* Failing to open the trace does not fail Init. The trace level is then zeroed in the caller's
     own struct, and the null trace object is carried on. */
  e->m_traceObject = KxTraceObjectInit(params->m_traceFilename, params->m_traceLevel);
  if (e->m_traceObject == NULL) {
    fprintf(stderr, "KxCategorizationEngineInit: Failed to initialize KxTrace struct. Tracing will be disabled.\n");
    params->m_traceLevel = 0;
  }
  /* Published before the first trace below, which would otherwise find no trace object. */
  atomic_store(&s_traceObject, e->m_traceObject);
  KxTraceDebug("KxCategorizationEngineInit: Begin debug tracing");
  if (params->m_traceFileMaxSize > 0 && e->m_traceObject != NULL) {
    KxTraceSetTraceFileMaxSize(e->m_traceObject, params->m_traceFileMaxSize);
    KxTraceDebug("KxCategorizationEngineInit: Setting max trace file size to: %u", (unsigned)params->m_traceFileMaxSize);
  }

  /* The two cipher keys are settings; a named file that cannot serve fails start. */
  KX_ERROR_CODE rc = KxEncryptedFileLoadKeys();
  if (rc != KX_ERROR_SUCCESS) {
    Discard(e);
    return rc;
  }

  /* For an internal integration, m_disableBufferManager doubles as the switch: the marker value
     means an unencrypted database. Other integrations start out encrypted whatever the field
     holds. */
  if (params->m_integrationType == KX_INTERNAL_INTEGRATION) {
    e->m_isInternalIntegration = 1;
    e->m_isEncryptedDatabase = params->m_disableBufferManager != KX_UNENCRYPTED_DATABASE_MARK;
  } else {
    e->m_isInternalIntegration = 0;
    e->m_isEncryptedDatabase = 1;
  }
  e->m_encryptionSwitched = 0;
  /* Just the value 1 turns validation on, while any nonzero value turns on the regex setting
     below. */
  e->m_validateCRC32 = params->m_enableCrc32Validation == 1;
  e->m_duplicateRegex = params->m_duplicateRegex != 0;

  rc = CheckBufferManager(&e->m_dbBufferManagerParams, params->m_maxDbBuffers, params->m_dbBufferSize,
                          params->m_maxDbBuffersForSwap, params->m_DBPreloadType, 1);
  if (rc == KX_ERROR_SUCCESS)
    rc = CheckBufferManager(&e->m_hiBufferManagerParams, params->m_maxHostIndexBuffers,
                            params->m_hostIndexBufferSize, params->m_maxHostIndexBuffersForSwap,
                            params->m_IndexPreloadType, 0);
  if (rc != KX_ERROR_SUCCESS) {
    Discard(e);
    return rc;
  }

  e->m_maxIndexMemory = params->m_maxIndexMemory;
  /* Values under the floor are raised, not refused: 0 or 299 becomes 300. */
  if (e->m_maxIndexMemory < 300) {
    e->m_maxIndexMemory = 300;
    KxTraceDebug("KxCategorizationEngineInit: Forcing Max index memory to be: %u", e->m_maxIndexMemory);
  }
  e->m_tpsWindowSize = params->m_tpsWindowSize;
  /* 999 becomes 1000, and 1000 is kept. The statistics counters copy this size when they are
     created. */
  if (e->m_tpsWindowSize <= 999) {
    e->m_tpsWindowSize = 1000;
    KxTraceDebug("KxCategorizationEngineInit: Forcing TPS windows size to be: %u", e->m_tpsWindowSize);
  }

  /* The list stays null unless KxCategorizationEngineSetMemoryEnvironment makes it, and the calls
     that use it test for that. */
  e->m_freeDbList = NULL;
  memset(&e->m_shared, 0, sizeof e->m_shared);
  e->m_statDisabled = params->m_disableStatistics != 0;
  g_sharedMode = &e->m_shared;
  /* m_initialized is still 0, so Engine() goes on answering null until the last step. */
  atomic_store(&s_engine, e);

  if (!e->m_statDisabled) {
    /* The statistics get a mutex of their own, because setting the URL level locks counters while
       the engine mutex is held. */
    KxCESimpleMutex* statMutex = KxSimpleMutexInit();
    if (statMutex == NULL) {
      KX_TRACE_ERROR("KxCategorizationEngineInit: Failed to initialize statistics mutex.");
      Discard(e);
      return KX_ERROR_MUTEX_INIT;
    }
    e->m_urlStatObject = KxCEStatisticsInit(statMutex);
    if (e->m_urlStatObject == NULL) {
      KX_TRACE_ERROR("KxCategorizationEngineInit: Failed to initialize statistics object.");
      /* With no statistics object to carry it, the mutex must be destroyed here; Discard does not
         know about it. */
      KxSimpleMutexDestroy(statMutex);
      Discard(e);
      return KX_ERROR_NULL_POINTER;
    }
  }

  KxDatabaseDataInitFunctionPointers();
  /* Set last, as from here on Engine() hands the object to other threads. */
  e->m_initialized = 1;
  KxSimpleMutexUnlock(e->m_mutex);
  return KX_ERROR_SUCCESS;
}

/* Gives KxDatabaseDestroyReal the signature the deque expects for its elements. */
static void DestroyOldDatabase(void* database) {
  if (database != NULL) KxDatabaseDestroyReal((KxDatabase*)database);
}

/* The database that is still current is not destroyed here, so whoever set it must release it. No
   other call may be using the engine meanwhile, since its memory is freed at the end. */
KX_URLDB_API void KxCategorizationEngineDestroy(void) {
  KxCEMemoryPoolSet(NULL);
  KxCategorizationEngine* e = Engine();
  if (e == NULL) return;
  KxSimpleMutexLock(e->m_mutex);
  /* Unpublished first, so calls that start from now on find no engine. */
  atomic_store(&s_engine, NULL);
  if (e->m_urlStatObject != NULL) {
    /* The mutex is reachable only through the statistics object, so its pointer is saved before
       that object is freed. */
    KxCESimpleMutex* statMutex = e->m_urlStatObject->m_mutex;
    KxCEStatisticsDestroy(e->m_urlStatObject);
    KxSimpleMutexDestroy(statMutex);
    e->m_urlStatObject = NULL;
  }
  /* As in Discard, the pointer is cleared before the object behind it goes. */
  atomic_store(&s_traceObject, NULL);
  KxTraceObjectDestroy(e->m_traceObject);
  e->m_traceObject = NULL;
  e->m_initialized = 0;
  if (e->m_freeDbList != NULL) KxCEDequeDestroy(e->m_freeDbList);
  KxCESharedMemoryDestroy();
  g_sharedMode = NULL;
  KxEncryptedFileGlobalDestroy();
  KxSimpleMutexUnlock(e->m_mutex);
  KxSimpleMutexDestroy(e->m_mutex);
  KxFreeHeapO(e);
}

KX_URLDB_API int32_t KxCategorizationEngineGetTraceLevel(void) {
  KxCategorizationEngine* e = Engine();
  if (e == NULL) return 0;
  KxSimpleMutexLock(e->m_mutex);
  int32_t level = KxTraceGetLevel(e->m_traceObject);
  KxSimpleMutexUnlock(e->m_mutex);
  return level;
}

KX_URLDB_API void KxCategorizationEngineSetTraceLevel(int32_t level) {
  KxCategorizationEngine* e = Engine();
  if (e == NULL) return;
  KxSimpleMutexLock(e->m_mutex);
  KxTraceSetLevel(e->m_traceObject, level);
  KxSimpleMutexUnlock(e->m_mutex);
}

KX_URLDB_API void KxCategorizationEngineReleaseTraceFile(void) {
  KxCategorizationEngine* e = Engine();
  if (e == NULL) return;
  KxSimpleMutexLock(e->m_mutex);
  KxTraceReleaseTraceFile(e->m_traceObject);
  KxSimpleMutexUnlock(e->m_mutex);
}

/* Fills in the compiled-in numbers, so it works without an engine. */
KX_URLDB_API void KxCategorizationEngineGetVersion(KxCategorizationEngineVersionInfo* info) {
  if (info == NULL) {
    KX_TRACE_ERROR("KxCategorizationEngineVersionInfo: Passed NULL pointer for info.");
    return;
  }
  info->m_majorVersionNumber = kVersionMajor;
  info->m_minorVersionNumber = kVersionMinor;
  info->m_maintenanceVersionNumber = kVersionMaintenance;
  info->m_buildVersionNumber = kVersionBuild;
}

KX_URLDB_API char* KxCategorizationEngineGetVersionString(char* buffer, uint32_t length, uint32_t* returned) {
  if (buffer == NULL || length == 0) {
    KX_TRACE_ERROR("KxCategorizationEngineGetVersionString: Passed NULL pointer or zero length for verStr.");
    return NULL;
  }
  char text[128];
  int n = snprintf(text, sizeof text, "Kestrion Categorization Engine version %d.%d.%d.%d", kVersionMajor,
                   kVersionMinor, kVersionMaintenance, kVersionBuild);
  /* The text is 47 characters long, so the buffer needs at least 48 bytes with the terminator. A
     shorter one gets no partial text: it is set to an empty string, the count to 0, and the result
     is null. */
  if (n > 0 && length > (uint32_t)n) {
    memcpy(buffer, text, (size_t)n + 1);
    if (returned) *returned = (uint32_t)n;
    return buffer;
  }
  buffer[0] = '\0';
  if (returned) *returned = 0;
  return NULL;
}

KX_URLDB_API char* KxCategorizationEngineGetCompilerVersionString(char* buffer, uint32_t length, uint32_t* returned) {
  if (buffer == NULL || length == 0) {
    KX_TRACE_ERROR(
        "KxCategorizationEngineGetCompilerVersionString: Passed NULL pointer or zero length for versionStr.");
    return NULL;
  }
  if (returned) *returned = 0;
#ifdef __VERSION__
  static const char kCompiler[] = "GCC " __VERSION__;
#else
  static const char kCompiler[] = "";
#endif
  size_t n = strlen(kCompiler);
  /* The strict comparison leaves room for the terminator that the copy of n + 1 bytes includes. */
  if (n > 0 && length > n) {
    memcpy(buffer, kCompiler, n + 1);
    return buffer;
  }
  buffer[0] = '\0';
  return NULL;
}

KX_URLDB_API KxDatabase* KxCategorizationEngineGetCurrentDatabase(void) {
  KxCategorizationEngine* e = Engine();
  if (e == NULL) {
    NOT_INITIALIZED("KxCategorizationEngineGetCurrentDatabase");
    return NULL;
  }
  /* Read without the engine mutex, and the pointer is not kept alive for the caller, who must make
     sure that the database is not destroyed while in use. */
  return e->m_database;
}

/* Outside standalone mode, when the free list exists, the replaced database is parked there
   instead of being left to the caller. Passing the database that is already current would park it
   for destruction while it is still in use. Null is accepted and leaves no current database. */
KX_URLDB_API void KxCategorizationEngineSetCurrentDatabase(KxDatabase* database) {
  KxCategorizationEngine* e = Engine();
  if (e == NULL) {
    NOT_INITIALIZED("KxCategorizationEngineSetCurrentDatabase");
    return;
  }
  KxSimpleMutexLock(e->m_mutex);
  if (e->m_database != NULL && e->m_shared.m_mode != KX_MEM_STANDALONE && e->m_freeDbList != NULL) {
    KxCEDequePushBack(e->m_freeDbList, e->m_database);
    /* Old databases leave in the order they came: with 20 parked, the next replacement makes 21
       and destroys the oldest. */
    while (KxCEDequeSize(e->m_freeDbList) > kMaxOldDatabases)
      KxDatabaseDestroyReal((KxDatabase*)KxCEDequePopFront(e->m_freeDbList));
  }
  e->m_database = database;
  KxSimpleMutexUnlock(e->m_mutex);
}

KX_URLDB_API void KxCategorizationEngineDestroyDatabase(KxDatabase* database) {
  KxCategorizationEngine* e = Engine();
  if (e == NULL) {
    NOT_INITIALIZED("KxCategorizationEngineDestroyDatabase");
    return;
  }
  KxSimpleMutexLock(e->m_mutex);
  /* Acts on parked databases. Without a free list, as in standalone mode, nothing happens and the
     database is not destroyed here. The list is made for modes other than SHARED and WRITER. */
  if ((e->m_shared.m_mode == KX_MEM_SHARED || e->m_shared.m_mode == KX_MEM_READER) && e->m_freeDbList != NULL)
    KxCEDequeFindAndDelete(e->m_freeDbList, database);
  KxSimpleMutexUnlock(e->m_mutex);
}

/* Switches one of the three slot indexes between 0 and 1. The field is passed as a byte offset
   into m_shared and must be a single byte, as it is read and written as uint8_t. There is no lock,
   because the engine mutex is gone once a shared mode is set. */
static void Flip(const char* fn, size_t field) {
  KxCategorizationEngine* e = Engine();
  if (e == NULL) {
    KX_TRACE_ERROR("%s: Categorization Engine is not yet initialized.", fn);
    return;
  }
  if (e->m_shared.m_mode == KX_MEM_STANDALONE) return;
  uint8_t* index = (uint8_t*)&e->m_shared + field;
  *index = (uint8_t)(*index ? 0 : 1);
}

/* This and the two calls below change the index in this engine alone and write nothing to the
   block, so another process must flip its own. */
KX_URLDB_API void KxCategorizationEngineSwitchSharedDatabase(void) {
  Flip("KxCategorizationEngineSwitchSharedDatabase", offsetof(KxCESharedModeCB, m_currentDBNdx));
}
KX_URLDB_API void KxCategorizationEngineSwitchSharedRTU(void) {
  Flip("KxCategorizationEngineSwitchSharedRTU", offsetof(KxCESharedModeCB, m_currentRTUNdx));
}
KX_URLDB_API void KxCategorizationEngineSwitchSharedCDB(void) {
  Flip("KxCategorizationEngineSwitchSharedCDB", offsetof(KxCESharedModeCB, m_currentCDBNdx));
}

/* Splits the block between database, real-time update and custom database, filling in sizes given
   as 0. The outputs are half of each part, because each has two generation slots in the block. The
   handle size falls back to 0x100000, or 1 MiB. Outputs are written only on success. */
KX_URLDB_API int KxCategorizationEngineMECheckCalculateSizes(const KxCategorizationEngineMemoryEnvironmentParams* p,
                                                             uint64_t* db, uint64_t* rtu, uint64_t* cdb,
                                                             uint64_t* maxHandle) {
  if (p == NULL || db == NULL || rtu == NULL || cdb == NULL || maxHandle == NULL) return KX_ERROR_NULL_POINTER;
  const uint64_t T = p->m_dataSize;
  /* Below the minimum the split is refused, whichever part sizes were given. */
  if (T < kMinimalBlock) {
    KX_TRACE_ERROR("KxCategorizationEngineMECheckCalculateSizes: Minimal shared memory block size is %u megabyte",
                   8192u);
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  uint64_t D = p->m_dbDataSize, R = p->m_rtuDataSize, C = p->m_cdbDataSize;
  /* Given parts larger than the block would wrap the remainders. */
  if (D > T || R > T || C > T || (D && R && D + R > T) || (D && C && D + C > T) || (R && C && R + C > T)) {
    KX_TRACE_ERROR("KxCategorizationEngineMECheckCalculateSizes: Component sizes exceed the total size");
    return KX_ERROR_INVALID_PARAMETER;
  }
  /* With nothing given, the parts are 973, 50 and 1 of 1024. For 8192 MiB the custom database gets
     8, the update 400 and the database the other 7784, so the slots are 4, 200 and 3892 MiB each. */
  if (!D && !R && !C) {
    C = (uint64_t)((double)T * (1.0 / 1024.0));
    R = (uint64_t)((double)T * (50.0 / 1024.0));
  } else if (D && !R && !C) {
    /* With the database alone given, the update gets 50/1024 of the rest and the custom database
       all that remains. For 8192 MiB and a database of 1024, the rest is 7168: 350 for the update
       and 6818 for the custom database. */
    R = (uint64_t)((double)(T - D) * (50.0 / 1024.0));
    C = T - D - R;
  } else if (!D && R && !C) {
    /* The database takes 973/1024 of what the given part leaves, and the missing part gets the
       remainder. For 8192 MiB and an update of 1024, that is 6811 for the database and 357 for the
       custom database. */
    uint64_t Dp = (uint64_t)((double)(T - R) * (973.0 / 1024.0));
    C = T - Dp - R;
  } else if (!D && !R && C) {
    uint64_t Dp = (uint64_t)((double)(T - C) * (973.0 / 1024.0));
    R = T - C - Dp;
  } else if (D && R && !C) {
    /* With two parts given, the third is what is left, which may be 0. When the database is the
       missing one no branch is needed, as its size is worked out from the other two at the end. */
    C = T - D - R;
  } else if (D && !R && C) {
    R = T - C - D;
  } else if (D && R && C && D + R + C != T) {
    KX_TRACE_ERROR("Sum of component sizes are not equal to total size");
    return KX_ERROR_INVALID_PARAMETER;
  }
  *db = (T - R - C) / 2;
  *rtu = R / 2;
  *cdb = C / 2;
  *maxHandle = p->m_maxHandleSize ? p->m_maxHandleSize : 0x100000;
  return KX_ERROR_SUCCESS;
}

/* Call it after Init and before other threads use the engine, as it destroys the engine mutex.
   SHARED and WRITER compute the pool sizes for the block; the other modes attach to it and get a
   list for replaced databases. */
KX_URLDB_API int KxCategorizationEngineSetMemoryEnvironment(KxCategorizationEngineMemoryEnvironmentParams* p) {
  KxCategorizationEngine* e = Engine();
  if (e == NULL) return KX_ERROR_CATEGORIZATION_ENGINE_NOT_INITIALIZED;
  /* The block pointer is null until a shared mode has been set up, so it also serves as the mark
     that this was done. */
  if (KxCESharedMemoryGet() != NULL) {
    KX_TRACE_ERROR("KxCategorizationEngineSetMemoryEnvironment: Memory environment is already set.");
    return KX_ERROR_ALREADY_SET;
  }
  if (p == NULL) {
    KX_TRACE_ERROR("KxCategorizationEngineSetMemoryEnvironment: Passed NULL pointer for params.");
    return KX_ERROR_NULL_POINTER;
  }
  if (p->m_data == NULL) {
    KX_TRACE_ERROR("KxCategorizationEngineSetMemoryEnvironment: Passed NULL pointer for data block.");
    return KX_ERROR_NULL_POINTER;
  }
  /* Standalone changes nothing and can be requested again, but the null checks above apply to it
     too. */
  if (p->m_mode == KX_MEM_STANDALONE) return KX_ERROR_SUCCESS;
  if (p->m_mode < KX_MEM_STANDALONE || p->m_mode >= KX_MEM_MAX) return KX_ERROR_INVALID_PARAMETER;
  if (p->m_numberOfHandles > 98) {
    KX_TRACE_ERROR(
        "KxCategorizationEngineSetMemoryEnvironment: Number of shared mode database handles should be less than 100.");
    return KX_ERROR_INVALID_PARAMETER;
  }
  /* 0 picks the default of 16 per set; other values are raised by one, so 10 becomes 11 and the
     largest accepted, 98, becomes 99. */
  uint32_t perSet = p->m_numberOfHandles ? p->m_numberOfHandles + 1 : 16;
  KxCESharedModeParams shared;
  memset(&shared, 0, sizeof shared);
  shared.m_mode = p->m_mode;
  shared.m_data = p->m_data;
  shared.m_numberOfHandles = perSet;
  shared.m_dataSize = p->m_dataSize;
  /* The modes that write the block need the sizes; for the others they stay 0 from the memset. */
  if (p->m_mode == KX_MEM_SHARED || p->m_mode == KX_MEM_WRITER) {
    KX_ERROR_CODE rc = KxCategorizationEngineMECheckCalculateSizes(p, &shared.m_dbDataSize, &shared.m_rtuDataSize,
                                                                   &shared.m_cdbDataSize, &shared.m_maxHandleSize);
    if (rc != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxCategorizationEngineSetMemoryEnvironment: Failed to set memory pool sizes.");
      return rc;
    }
    /* Having no preload is not accepted in these two modes, so the Init setting is overridden here
       and traced. The host index setting below is treated the same way. */
    if (e->m_dbBufferManagerParams.m_preloadType == KX_CE_PRELOAD_TYPE_NONE) {
      e->m_dbBufferManagerParams.m_preloadType = KX_CE_PRELOAD_TYPE_NORMAL;
      KX_TRACE_ERROR(
          "Buffer manager is set to pre-load database. Buffer manager shall increase number of buffers to fully load "
          "database.");
    }
    if (e->m_hiBufferManagerParams.m_preloadType == KX_CE_PRELOAD_TYPE_NONE) {
      e->m_hiBufferManagerParams.m_preloadType = KX_CE_PRELOAD_TYPE_NORMAL;
      KX_TRACE_ERROR(
          "Buffer manager is set to pre-load host index. Buffer manager shall increase number of buffers to fully "
          "load host index.");
    }
  } else {
    e->m_freeDbList = KxCEDequeInit(DestroyOldDatabase);
    if (e->m_freeDbList == NULL) return KX_ERROR_FAILED_ALLOCATION;
    /* The reader's index is narrowed to 8 bits. */
    e->m_shared.m_handleIndex = (uint8_t)p->m_readerIndex;
  }
  /* From here on nothing in the engine locks: the caller serialises. */
  KxSimpleMutexDestroy(e->m_mutex);
  /* Later calls still pass m_mutex to the lock functions, so it must be null rather than point at
     the destroyed mutex. */
  e->m_mutex = NULL;
  KX_ERROR_CODE rc = KxCESharedMemoryInit(p->m_mode, &shared);
  if (rc != KX_ERROR_SUCCESS) return rc;
  /* Filled in after the block is ready, so when its set-up fails the engine does not report a
     shared mode. */
  e->m_shared.m_maxHandles = perSet;
  e->m_shared.m_numberOfHandles = 0;
  e->m_shared.m_mode = p->m_mode;
  /* Overrides whatever Init was given for this setting. */
  e->m_duplicateRegex = 1;
  return KX_ERROR_SUCCESS;
}

/* Makes a getter that reads the engine without taking its mutex, so it can be called while that
   mutex or the statistics mutex is held. Without an engine it traces an error and returns the
   fallback. */
#define ENGINE_GETTER(type, name, expr, none)                 \
  KX_URLDB_API type name(void) {                              \
    KxCategorizationEngine* e = Engine();                     \
    if (e == NULL) {                                          \
      NOT_INITIALIZED(#name);                                 \
      return none;                                            \
    }                                                         \
    return (expr);                                            \
  }

/* These two return pointers into the engine itself, not copies: changes made through them take
   effect there, and they are void after Destroy. */
ENGINE_GETTER(KxFileBufferManagerParams*, KxCategorizationEngineGetDatabaseBufferManagerParams,
              &e->m_dbBufferManagerParams, NULL)
ENGINE_GETTER(KxFileBufferManagerParams*, KxCategorizationEngineGetHostIndexBufferManagerParams,
              &e->m_hiBufferManagerParams, NULL)
ENGINE_GETTER(uint32_t, KxCategorizationEngineGetDbBufferSize, e->m_dbBufferManagerParams.m_bufferSize, 0)
ENGINE_GETTER(uint32_t, KxCategorizationEngineGetHostIndexBufferSize, e->m_hiBufferManagerParams.m_bufferSize, 0)
ENGINE_GETTER(uint8_t, KxCategorizationEngineIsInternalIntegration, e->m_isInternalIntegration, 0)
ENGINE_GETTER(uint8_t, KxCategorizationEngineGetDuplicateRegex, e->m_duplicateRegex, 0)
ENGINE_GETTER(uint8_t, KxCategorizationEngineGetCRC32Validation, e->m_validateCRC32, 0)
ENGINE_GETTER(uint8_t, KxCategorizationEngineIsStatisticsDisabled, e->m_statDisabled, 0)
ENGINE_GETTER(uint32_t, KxCategorizationEngineGetMaxIndexMem, e->m_maxIndexMemory, 0)
ENGINE_GETTER(uint32_t, KxCategorizationEngineGetTPSWindowSize, e->m_tpsWindowSize, 0)
ENGINE_GETTER(uint32_t, KxCategorizationEngineGetURLStatLevel, e->m_urlStatLevel, 0)
ENGINE_GETTER(struct KxCEStatistics_*, KxCategorizationEngineGetStat, e->m_urlStatObject, NULL)

/* The page caches of the current database's file data and of its update.
 * Under the engine mutex, so the current database is not switched while it
 * is read; the update's also under that database's master lock for
 * reading, so it is not replaced meanwhile. An installation holds the master
 * lock for writing and then takes the engine mutex: the read lock is only
 * tried here, and the engine mutex let go between tries. */
static KxFileBufferManager* CurrentManager(const char* fn, int update, int hostIndex) {
  KxCategorizationEngine* e = Engine();
  if (e == NULL) {
    KX_TRACE_ERROR("%s: Categorization Engine is not yet initialized.", fn);
    return NULL;
  }
  /* Repeats only while the read lock for an update lookup is refused; a lookup in the main data
     finishes in its first pass. */
  for (;;) {
    KxSimpleMutexLock(e->m_mutex);
    KxDatabase* db = e->m_database;
    if (db != NULL && update && !KxDatabaseTryLockRead(db)) {
      KxSimpleMutexUnlock(e->m_mutex);
      sched_yield();
      continue;
    }
    KxFileBufferManager* manager = NULL;
    KxDatabaseShared* s = db != NULL ? db->m_shared : NULL;
    /* An update lookup finds no data when no update is installed, and either lookup finds none
       without a current database or its shared part; the result is then null. */
    KxDatabaseData* data = s == NULL ? NULL : !update ? &s->m_data : s->m_currentRTU != NULL ? &s->m_currentRTU->m_data : NULL;
    if (data != NULL) manager = hostIndex ? data->m_hostIndexBufferManager : data->m_dbBufferManager;
    /* The same test as for taking the lock, so it is released exactly when it was taken. The
       manager is returned after both locks are gone, so the caller must keep the database and its
       update in place while using it. */
    if (db != NULL && update) KxDatabaseUnlockRead(db);
    KxSimpleMutexUnlock(e->m_mutex);
    return manager;
  }
}

/* In this call and the three below, the first flag picks the update over the main data and the
   second the host index over the database buffers. */
KX_URLDB_API KxFileBufferManager* KxCategorizationEngineGetDatabaseBufferManager(void) {
  return CurrentManager("KxCategorizationEngineGetDatabaseBufferManager", 0, 0);
}
KX_URLDB_API KxFileBufferManager* KxCategorizationEngineGetDatabaseHostIndexBufferManager(void) {
  return CurrentManager("KxCategorizationEngineGetDatabaseHostIndexBufferManager", 0, 1);
}
KX_URLDB_API KxFileBufferManager* KxCategorizationEngineGetRTUBufferManager(void) {
  return CurrentManager("KxCategorizationEngineGetRTUBufferManager", 1, 0);
}
KX_URLDB_API KxFileBufferManager* KxCategorizationEngineGetRTUHostIndexBufferManager(void) {
  return CurrentManager("KxCategorizationEngineGetRTUHostIndexBufferManager", 1, 1);
}

KX_URLDB_API uint8_t KxCategorizationEngineIsDatabaseEncrypted(void) {
  KxCategorizationEngine* e = Engine();
  /* Without an engine the answer is 1, encrypted, and nothing is traced. */
  return e == NULL ? 1 : e->m_isEncryptedDatabase;
}

KX_URLDB_API int KxCategorizationEngineSetDatabaseEncryption(uint8_t flag) {
  KxCategorizationEngine* e = Engine();
  if (e == NULL) {
    NOT_INITIALIZED("KxCategorizationEngineSetDatabaseEncryption");
    return KX_ERROR_CATEGORIZATION_ENGINE_NOT_INITIALIZED;
  }
  /* Outside an internal integration the setting can be changed once: the first call succeeds and
     sets the mark, the second gets KX_ERROR_OTHER. An internal integration never sets the mark and
     may switch as often as it likes. */
  if (e->m_encryptionSwitched) return KX_ERROR_OTHER;
  e->m_isEncryptedDatabase = flag;
  if (!e->m_isInternalIntegration) e->m_encryptionSwitched = 1;
  return KX_ERROR_SUCCESS;
}

KX_URLDB_API void KxCategorizationEngineLockEncryption(void) {
  KxCategorizationEngine* e = Engine();
  if (e == NULL) {
    NOT_INITIALIZED("KxCategorizationEngineLockEncryption");
    return;
  }
  /* Uses up that one change without altering the setting, so later attempts to switch fail. */
  if (!e->m_isInternalIntegration) e->m_encryptionSwitched = 1;
}

KX_URLDB_API void KxCategorizationEngineSetCRC32Validation(uint8_t flag) {
  KxCategorizationEngine* e = Engine();
  if (e == NULL) {
    NOT_INITIALIZED("KxCategorizationEngineSetCRC32Validation");
    return;
  }
  /* As in Init, only 1 turns validation on; 2 turns it off. */
  e->m_validateCRC32 = flag == 1;
}

/* Takes a function that picks the parameter set, because the engine is looked up and locked in
   here. Without an engine the result is 0. */
static KxCEPreloadType GetPreload(KxFileBufferManagerParams* (*params)(KxCategorizationEngine*)) {
  KxCategorizationEngine* e = Engine();
  if (e == NULL) return 0;
  KxSimpleMutexLock(e->m_mutex);
  KxCEPreloadType v = params(e)->m_preloadType;
  KxSimpleMutexUnlock(e->m_mutex);
  return v;
}

/* Stores the type as given, without a range check. Without an engine the call does nothing. */
static void SetPreload(KxFileBufferManagerParams* (*params)(KxCategorizationEngine*), KxCEPreloadType type) {
  KxCategorizationEngine* e = Engine();
  if (e == NULL) return;
  KxSimpleMutexLock(e->m_mutex);
  params(e)->m_preloadType = type;
  KxSimpleMutexUnlock(e->m_mutex);
}

static KxFileBufferManagerParams* DbParams(KxCategorizationEngine* e) { return &e->m_dbBufferManagerParams; }
static KxFileBufferManagerParams* HiParams(KxCategorizationEngine* e) { return &e->m_hiBufferManagerParams; }

KX_URLDB_API int32_t KxCategorizationEngineGetDBPreloadType(void) { return GetPreload(DbParams); }
KX_URLDB_API int32_t KxCategorizationEngineGetIndexPreloadType(void) { return GetPreload(HiParams); }
KX_URLDB_API void KxCategorizationEngineSetDBPreloadType(int32_t type) { SetPreload(DbParams, type); }
KX_URLDB_API void KxCategorizationEngineSetIndexPreloadType(int32_t type) { SetPreload(HiParams, type); }

KX_URLDB_API void KxCategorizationEngineSetURLStatLevel(uint32_t level) {
  KxCategorizationEngine* e = Engine();
  if (e == NULL) {
    NOT_INITIALIZED("KxCategorizationEngineSetURLStatLevel");
    return;
  }
  KxSimpleMutexLock(e->m_mutex);
  /* The level is stored even when statistics are disabled and no counter can follow it. Starting
     and stopping takes the statistics mutex inside the engine mutex; code that needs both must
     keep to this order. */
  e->m_urlStatLevel = level;
  if (e->m_urlStatObject == NULL)
    KX_TRACE_ERROR("KxCategorizationEngineSetURLStatLevel: Statistics object is NULL.");
  else
    KxCEStatURLStatCounterStartStop(e->m_urlStatObject, level);
  KxSimpleMutexUnlock(e->m_mutex);
}

/* Passes the lock module's answer through and needs no engine. */
KX_URLDB_API uint64_t KxCategorizationEngineGetLockScratchpadOffset(void) {
  return KxReadWriteLockGetScratchpadOffset();
}
