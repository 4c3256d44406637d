/*
 * Takes a database from its file to a usable state, swaps a running database for a newly loaded
 * one, and installs an RTU or custom database into a live one. A load validates the header,
 * readies the indexes, reads the metadata and then takes in what waits in m_newRTU and m_newCDB,
 * which become current only after loading successfully. The memory mode picks the path: a reader
 * loads nothing itself and only rebinds its handles to what is already installed. Locks are taken
 * in the order handle list mutex, handle mutex, master lock, and the shared modes switch
 * g_memoryPool while they load.
 */
#include "KxDatabaseLoad.h"

#include <stdio.h>
#include <string.h>

#include "IPRanges/CustomDBIPMap.h"
#include "KxCESharedMemory.h"
#include "KxCategorizationEngine.h"
#include "KxCustomDb.h"
#include "KxDatabaseHandle.h"
#include "KxDatabaseIndex.h"
#include "KxMemory.h"
#include "KxRTU.h"
#include "KxTrace.h"

/* Falls back to standalone until both the mode block and the shared memory exist, so g_sharedMode
   may be dereferenced wherever this returns another mode. */
static KxMemoryEnvironmentMode Mode(void) {
  if (g_sharedMode == NULL || KxCESharedMemoryGet() == NULL) return KX_MEM_STANDALONE;
  return g_sharedMode->m_mode;
}
/* The two modes that load data themselves and work with the shared control blocks; a reader is
   left out because it does not load, standalone because it has no control blocks. */
static int SharedOrWriter(void) { return Mode() == KX_MEM_SHARED || Mode() == KX_MEM_WRITER; }

/* Finds out by trial whether the file is encrypted: it opens it with the engine's setting and, if
   the magic number does not fit, once more with the opposite one. With setting 1 and a plain file
   the first read gives KX_ERROR_DB_MAGIC_NUMBER, the second runs with 0 and succeeds, and
   *encrypted becomes 0. On success the file is left open for the caller, who also has to destroy
   the handle after a failure. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseGetDBMagicNumber(const char* filename, uint8_t force, KxFileHandle* file, uint8_t* encrypted,
                                         uint32_t* magic) {
  if (filename == NULL || file == NULL || magic == NULL) return KX_ERROR_NULL_POINTER;
  uint8_t setting = KxCategorizationEngineIsDatabaseEncrypted();
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  for (int attempt = 0; attempt < 2; ++attempt) {
    KxFileHandleCreate(file);
    if (KxFileHandleInit(file, KxCategorizationEngineGetDbBufferSize(), setting) == NULL)
      return KX_ERROR_FAILED_ALLOCATION;
    if ((rc = file->m_vt.m_Open(file->m_filePtr, filename, "rb")) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxDatabaseGetDBMagicNumber: Failed to open database file: %s.", filename);
      return rc;
    }
    rc = KxDatabaseDataReadMagicNumber(file, magic);
    /* Only a wrong magic number is worth a second attempt; a read error would not change with the
       encryption setting and leaves the loop at once. */
    if (rc != KX_ERROR_DB_MAGIC_NUMBER) break;
    if (attempt == 1) return rc;
    setting = (uint8_t)!setting;
    /* The same handle is set up again in the next round, so what the first attempt opened is
       released here. After the second attempt it stays for the caller to destroy. */
    KxFileHandleDestroy(file);
  }
  if (rc != KX_ERROR_SUCCESS) return rc;
  /* The engine-wide setting follows the file only after a successful read, and only with force 0.
     Any other force leaves the engine alone and reports the finding through encrypted, which may
     be NULL. */
  if (setting != KxCategorizationEngineIsDatabaseEncrypted() && force == 0) {
    if ((rc = KxCategorizationEngineSetDatabaseEncryption(setting)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxDatabaseGetDBMagicNumber: Failed to set database encryption.");
      return rc;
    }
  }
  if (encrypted != NULL) *encrypted = setting;
  return KX_ERROR_SUCCESS;
}

/* Fills the database data from the header, giving up at the first failure. It never destroys the
   file handle; KxDatabasePreload does that on success and failure alike. */
static KX_ERROR_CODE PreloadOpen(KxDatabaseData* data, KxFileHandle* file, uint8_t checkChecksum) {
  KX_ERROR_CODE rc = KxDatabaseGetDBMagicNumber(data->m_filename, 0, file, NULL, &data->m_magic);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabasePreload: Invalid or corrupted database file.");
    return rc;
  }
  /* Read after the magic number, because KxDatabaseGetDBMagicNumber was called with force 0 and
     may just have changed the engine's setting to suit this file. */
  data->m_isEncrypted = (char)KxCategorizationEngineIsDatabaseEncrypted();
  if (data->m_magic != KXDB_MAGIC_NUMBER_V7) {
    KX_TRACE_ERROR("KxDatabasePreload: Unsupported database file version.");
    return KX_ERROR_INVALID_DB;
  }
  /* The stored checksum is the four bytes at offset 4. The CRC check below is given 8, the offset
     just behind them, since a checksum cannot cover itself. */
  if ((rc = file->m_vt.m_Seek(file->m_filePtr, 4, SEEK_SET)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabasePreload: Failed to seek database file.");
    return rc;
  }
  if ((rc = file->m_vt.m_ReadULong(file->m_filePtr, &data->m_checksum)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabasePreload: Failed to read database checksum.");
    return rc;
  }
  /* The check runs for the value 1 exactly; with any other value the stored checksum is still kept
     in the data but not compared. */
  if (checkChecksum == 1 && file->m_vt.m_CRC32Check(file->m_filePtr, 8) != data->m_checksum) {
    KX_TRACE_ERROR("KxDatabasePreload: Invalid CRC32 checksum for DB file.");
    return KX_ERROR_CRC;
  }
  /* Just the version is wanted here, so the three date results are passed as NULL. */
  if ((rc = KxDatabaseDataGetInfo(data, file, &data->m_version, NULL, NULL, NULL)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabasePreload: Failed to read database version.");
    return rc;
  }
  if ((rc = KxDatabaseDataSetupFunctionPointers(data)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabasePreload: Invalid or corrupted database file.");
    return rc;
  }
  if ((rc = KxDatabaseDataInitIndexes(data)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxDatabasePreload: Failed to initialize database indexes.");
  return rc;
}

/* The file is open only for the duration of this call; what lasts is what PreloadOpen stored in
   the shared data. No lock is taken here, and KxDatabaseLoad calls it with the master lock held
   for writing. */
KX_URLDB_API KX_ERROR_CODE KxDatabasePreload(KxDatabase* database, uint8_t checkChecksum) {
  if (database == NULL || database->m_shared == NULL) return KX_ERROR_NULL_POINTER;
  KxFileHandle file;
  KxFileHandleCreate(&file);
  KX_ERROR_CODE rc = PreloadOpen(&database->m_shared->m_data, &file, checkChecksum);
  KxFileHandleDestroy(&file);
  return rc;
}

/* A missing section is noted at audit level and the load goes on. */
static KX_ERROR_CODE Optional(KX_ERROR_CODE rc, KX_ERROR_CODE missing, const char* missingFormat,
                              const char* failure, const char* filename) {
  /* Turns one expected code into success: a file without an MTU section gives
     KX_ERROR_MTU_HEADER_NOT_FOUND, which becomes an audit line and KX_ERROR_SUCCESS, while any
     other error is passed on. missingFormat must hold exactly one %s, for the file name. */
  if (rc == missing) {
    KX_TRACE_AUDIT(missingFormat, filename);
    return KX_ERROR_SUCCESS;
  }
  if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("%s", failure);
  return rc;
}

/* Loads the sections in a fixed order and stops at the first real error, leaving what was already
   loaded in the shared part. The category list is mandatory. The others may be missing from the
   file, and all of them but the embedded URLs are read only for the version 7 magic number. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseLoadMetadata(KxDatabase* database, KxDatabaseHandle* master) {
  if (database == NULL || database->m_shared == NULL || master == NULL) return KX_ERROR_NULL_POINTER;
  KxDatabaseShared* s = database->m_shared;
  const char* name = s->m_data.m_filename;
  KX_ERROR_CODE rc = KxCategoryListLoad(&s->m_categories, master);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseLoadMetadata: Failed to load category list.");
    return rc;
  }
  /* In a load through KxDatabaseLoad this is true, as the preload refuses other magic numbers. */
  const int version7 = s->m_data.m_magic == KXDB_MAGIC_NUMBER_V7;
  if (version7) {
    /* A missing file handle is a hard failure, unlike a missing section, so it does not go through
       Optional. */
    KxFileHandle* file = KxDatabaseHandleGetDatabaseFileHandle(master);
    if (file == NULL) {
      KX_TRACE_ERROR("KxDatabaseLoadMetadata: Failed to get database file.");
      KX_TRACE_ERROR("KxDatabaseLoadMetadata: Failed to load regex database.");
      return KX_ERROR_NULL_POINTER;
    }
    rc = Optional(KxRegExListLoadFromDatabaseData(&s->m_data.m_regex, &s->m_data, file),
                  KX_ERROR_REGEX_HEADER_NOT_FOUND, "KxDatabaseLoadMetadata: Regex header not found in %s.",
                  "KxDatabaseLoadMetadata: Failed to load regex database.", name);
    if (rc != KX_ERROR_SUCCESS) return rc;
  }
  rc = Optional(KxEmbeddedUrlListLoad(&s->m_embeddedUrls, master), KX_ERROR_EMBEDDED_URL_HEADER_NOT_FOUND,
                "KxDatabaseLoadMetadata: Embedded URL header not found in %s.",
                "KxDatabaseLoadMetadata: Failed to load embedded URL list.", name);
  /* Two exits in one: an error is returned as it is, and a database with another magic number is
     finished here with success. */
  if (rc != KX_ERROR_SUCCESS || !version7) return rc;
  rc = Optional(KxMTULoad(&s->m_mtu, master), KX_ERROR_MTU_HEADER_NOT_FOUND,
                "KxDatabaseLoadMetadata: MTU header not found in %s.", "KxDatabaseLoadMetadata: Failed to load MTU data.",
                name);
  if (rc != KX_ERROR_SUCCESS) return rc;
  rc = Optional(KxPermittedSitesLoad(&s->m_permittedSites, master), KX_ERROR_PERMITTED_SITE_HEADER_NOT_FOUND,
                "KxDatabaseLoadMetadata: Permitted Site header not found in %s.",
                "KxDatabaseLoadMetadata: Failed to load permitted site data.", name);
  if (rc != KX_ERROR_SUCCESS) return rc;
  return Optional(KxSafeSearchLoad(&s->m_safeSearch, master), KX_ERROR_SAFE_SEARCH_HEADER_NOT_FOUND,
                  "KxDatabaseLoadMetadata: Safe Search header not found in %s.",
                  "KxDatabaseLoadMetadata: Failed to load safe search data.", name);
}

/* Runs the steps as a chain on rc: once one fails, the later ones are skipped, and control still
   reaches the single exit that releases both locks. After a failure the state remains
   KX_DATABASE_STATE_LOADING, since LOADED is set only when the whole chain succeeded. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseLoad(KxDatabase* database) {
  if (database == NULL || database->m_shared == NULL) {
    KX_TRACE_ERROR("KxDatabaseLoad: Null database pointer passed.");
    return KX_ERROR_NULL_POINTER;
  }
  KxDatabaseData* data = &database->m_shared->m_data;
  KxTraceDebug("KxDatabaseLoad: Loading %s.", data->m_filename);
  /* The handle list's mutex before the master lock, as everywhere (an
   * update installed here walks the list). */
  KxSimpleMutexLock(database->m_handleListMutex);
  KxDatabaseLockWrite(database);
  database->m_state = KX_DATABASE_STATE_LOADING;
  KX_ERROR_CODE rc = KxDatabasePreload(database, KxCategorizationEngineGetCRC32Validation());
  KxDatabaseHandle* master = NULL;
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseLoad: Invalid or corrupted database file.");
  } else {
    /* Comes after the preload, which may still change the engine's encryption setting while it
       probes the file. */
    KxCategorizationEngineLockEncryption();
    /* The 1 lets existing index files be reused while the info file matches this database;
       otherwise they are rebuilt. */
    if ((rc = KxDatabaseIndexNoLock(database, 1, 0)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("KxDatabaseLoad: Failed to load/create indexes.");
  }
  if (rc == KX_ERROR_SUCCESS && (master = KxDatabaseGetMasterHandle(database)) == NULL) {
    KX_TRACE_ERROR("KxDatabaseLoad: Failed to obtain database master handle.");
    rc = KX_ERROR_DB_HANDLE_MASTER;
  }
  if (rc == KX_ERROR_SUCCESS) {
    /* The mask keeps the row at 0 or 1 whatever the stored index is; 3, for example, gives row 1.
       The host index function is optional in a row, hence the test before the call. */
    const KxDBDataFunctions* row = &g_ddFunctions[data->m_functionsIndex & 1];
    if (row->m_hostIndexStat != NULL) row->m_hostIndexStat(data);
    if ((rc = KxDatabaseLoadMetadata(database, master)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("KxDatabaseLoad: Failed to load database metadata .");
  }
  if (rc == KX_ERROR_SUCCESS && (rc = KxDatabaseLoadRTU(database)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxDatabaseLoad: Failed to load RTU.");
  if (rc == KX_ERROR_SUCCESS) rc = KxDatabaseLoadCustomDB(database);
  /* Shared handles are set up last, when the metadata, the RTU and the custom database are in
     place. */
  if (rc == KX_ERROR_SUCCESS && SharedOrWriter() && (rc = KxDatabaseSharedModeSetupHandles(database)) != 0)
    KX_TRACE_ERROR("KxDatabaseLoad: Failed to setup database handles for shared mode.");
  if (rc == KX_ERROR_SUCCESS) database->m_state = KX_DATABASE_STATE_LOADED;
  KxTraceDebug("KxDatabaseLoad: Result: %d.", rc);
  KxDatabaseUnlockWrite(database);
  KxSimpleMutexUnlock(database->m_handleListMutex);
  return rc;
}

/* Handles still set up for an update that is about to go let go of its
 * pages and files first (the caller holds the master lock for writing). */
static void DropUpdateBlocks(KxDatabaseHandleShared* data, KxRTU* rtu) {
  /* A NULL rtu means whatever the handle is set up for. Otherwise a handle that belongs to a
     different RTU is left untouched. */
  if (data == NULL || (rtu != NULL && data->m_rtu != rtu)) return;
  KxDatabaseHandleSharedDestroyRTUFileCB(data);
  KxDatabaseHandleSharedDestroyRTUIndexFileCB(data);
  data->m_rtu = NULL;
}

/* Has to run before old RTU is destroyed, so that neither the master handle nor a listed one keeps
   blocks that refer to it. */
static void ForgetUpdate(KxDatabase* database, KxRTU* rtu) {
  if (rtu == NULL) return;
  if (database->m_masterHandle != NULL) DropUpdateBlocks(database->m_masterHandle->m_handle, rtu);
  /* KxDatabaseLoad and Install already hold this mutex when they get here, so it must allow nested
     locking by the same thread. */
  KxSimpleMutexLock(database->m_handleListMutex);
  for (KxDatabaseHandleListElement* e = database->m_handleList; e != NULL; e = e->m_next)
    if (e->m_handle != NULL) DropUpdateBlocks(e->m_handle->m_handle, rtu);
  KxSimpleMutexUnlock(database->m_handleListMutex);
}

/* Loads m_newRTU and makes it current. A failure to load it or to set up the master handle
   destroys the pending RTU and leaves m_currentRTU as it was. With nothing pending the call still
   goes through, and the current RTU is replaced by NULL. Callers hold the master lock for writing. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseLoadRTU(KxDatabase* database) {
  if (database == NULL || database->m_shared == NULL) return KX_ERROR_NULL_POINTER;
  KxDatabaseShared* s = database->m_shared;
  /* Loading may redirect allocations to the control block's pool, so every exit from here on has
     to put this pool back. */
  KxCEMemoryPool* previous = g_memoryPool;
  if (SharedOrWriter() && s->m_newRTU != NULL) {
    KxCESharedMemoryCB* cb = KxCESharedMemoryGetCurrentRTUControlBlock(s->m_newRTU);
    if (cb != NULL) KxCEMemoryPoolSet(&cb->m_pool);
  }
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  if (s->m_newRTU != NULL && (rc = KxRTULoad(s->m_newRTU)) != KX_ERROR_SUCCESS) {
    KxRTUDestroy(s->m_newRTU);
    s->m_newRTU = NULL;
    KX_TRACE_ERROR("KxDatabaseLoadRTU: Failed to load RTU file.");
    KxCEMemoryPoolSet(previous);
    return rc;
  }
  KxRTU* old = s->m_currentRTU;
  KxRTU* pending = s->m_newRTU;
  const int standalone = Mode() == KX_MEM_STANDALONE;
  KxRTULock(old, 1);
  /* Only standalone connects the master handle here; in the shared modes the handles are set up
     afterwards, by KxDatabaseLoad or through Announce. */
  if (pending != NULL && pending->m_data.m_magic == KXDB_MAGIC_NUMBER_V7 && standalone) {
    KxDatabaseHandle* master = KxDatabaseGetMasterHandle(database);
    /* Without a master handle nothing can be installed: report it, and let
     * the pending update go instead of leaving it half set up. */
    if (master == NULL) {
      KX_TRACE_ERROR("KxDatabaseLoadRTU: Failed to retrieve master DB handle");
      rc = KX_ERROR_DB_HANDLE_MASTER;
    } else if ((rc = KxDatabaseHandleRTUSetup(master, pending)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxDatabaseLoadRTU: Failed to setup database handles for loaded RTU.");
    }
    if (rc != KX_ERROR_SUCCESS) {
      KxRTUUnlock(old, 1);
      /* The setup may have stopped halfway, so the blocks are dropped whatever m_rtu says, and
         before the RTU they may refer to is destroyed. */
      if (master != NULL) DropUpdateBlocks(master->m_handle, NULL);
      KxRTUDestroy(pending);
      s->m_newRTU = NULL;
      KxCEMemoryPoolSet(previous);
      return rc;
    }
  }
  /* The order matters: handles let go of the old RTU, the pointers change under its lock, and it
     is destroyed only after that lock is released. The comparison keeps an RTU that is installed
     over itself from being destroyed while current. */
  if (standalone && old != pending) ForgetUpdate(database, old);
  s->m_currentRTU = pending;
  s->m_newRTU = NULL;
  KxRTUUnlock(old, 1);
  if (standalone && old != pending) KxRTUDestroy(old);
  KxCEMemoryPoolSet(previous);
  return KX_ERROR_SUCCESS;
}

/* Unlike KxDatabaseLoadRTU, nothing pending means that the current custom database stays. If
   loading fails, the pending one is destroyed and the current one also stays. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseLoadCustomDB(KxDatabase* database) {
  if (database == NULL || database->m_shared == NULL) return KX_ERROR_NULL_POINTER;
  KxDatabaseShared* s = database->m_shared;
  if (s->m_newCDB == NULL) return KX_ERROR_SUCCESS;
  KX_ERROR_CODE rc = KxCustomDbLoad(s->m_newCDB);
  if (rc == KX_ERROR_SUCCESS) {
    KxDatabaseSetNewCustomDB(database);
    return KX_ERROR_SUCCESS;
  }
  KxCustomDbDestroy(s->m_newCDB);
  s->m_newCDB = NULL;
  KX_TRACE_ERROR("KxDatabaseLoadCustomDB: Failed to load Custom URL database.");
  return rc;
}

/* Makes the pending custom database current, where a NULL pending one means removal. Both objects
   are locked while the pointers and the address maps change, so that these change together. */
KX_URLDB_API void KxDatabaseSetNewCustomDB(KxDatabase* database) {
  if (database == NULL || database->m_shared == NULL) return;
  KxDatabaseShared* s = database->m_shared;
  KxCustomDb* pending = s->m_newCDB;
  KxCustomDb* old = s->m_currentCDB;
  KxCustomDbLock(pending, 1);
  KxCustomDbLock(old, 1);
  s->m_currentCDB = pending;
  s->m_newCDB = NULL;
  /* Removing the custom database removes its address ranges too. */
  if (pending == NULL) ClearCustomIPInsertMaps();
  /* Follows the clearing, so that on a removal the maps swapped in are the ones just emptied. */
  SwapCustomIPMaps();
  KxCustomDbUnlock(old, 1);
  KxCustomDbUnlock(pending, 1);
  /* Destroyed after its lock is released, and not when it is the very object that was just
     installed. */
  if (old != pending) KxCustomDbDestroy(old);
}

/* Warms the buffers for the database file and the host index. The results are only traced, so a
   failed pre-load does not fail the switch. */
static void PreloadMaster(KxDatabase* database) {
  KxDatabaseHandle* master = KxDatabaseGetMasterHandle(database);
  KX_TRACE_AUDIT("KxDatabaseLoadAndSwitchDatabase: Database pre-load starts.");
  KX_ERROR_CODE rc = KxFileBufferManagerPreload(KxDatabaseHandleGetDatabaseFileCB(master),
                                                (KxCEPreloadType)KxCategorizationEngineGetDBPreloadType());
  KX_TRACE_AUDIT("KxDatabaseLoadAndSwitchDatabase: Database pre-load finishes with result %d.", rc);
  KX_TRACE_AUDIT("KxDatabaseLoadAndSwitchDatabase: Host index pre-load starts.");
  rc = KxFileBufferManagerPreload(KxDatabaseHandleGetHostIndexFileCB(master),
                                  (KxCEPreloadType)KxCategorizationEngineGetIndexPreloadType());
  KX_TRACE_AUDIT("KxDatabaseLoadAndSwitchDatabase: Host index pre-load finishes with result %d.", rc);
  /* The writer closes its files only now, because both pre-loads work through this handle's file
     control blocks. */
  if (Mode() == KX_MEM_WRITER) {
    KxDatabaseHandleCloseFiles(master);
    KxCESharedMemoryHandlesVersionIncrement();
  }
}

/* Loads newDb and puts it in the place of oldDb, which may be NULL for the first database. If the
   load fails, no switch takes place, and newDb is not destroyed here. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseLoadAndSwitchDatabase(KxDatabase* oldDb, KxDatabase* newDb) {
  if (newDb == NULL) {
    KX_TRACE_ERROR("KxDatabaseLoadAndSwitchDatabase: Null pointer passed for newDb.");
    return KX_ERROR_NULL_POINTER;
  }
  const KxMemoryEnvironmentMode mode = Mode();
  KX_ERROR_CODE rc;
  /* A reader does not open or parse the database itself: it moves its master handle over to newDb
     and marks it loaded. */
  if (mode == KX_MEM_READER) {
    if ((rc = KxDatabaseResetHandles(newDb, 0)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxDatabaseLoadAndSwitchDatabase: Failed to load database in reader mode. ");
      return rc;
    }
    newDb->m_state = KX_DATABASE_STATE_LOADED;
    return KX_ERROR_SUCCESS;
  }
  KxCEMemoryPool* previous = g_memoryPool;
  /* Decided once, so that the end calls below match the begin calls exactly, also when the load or
     the switch failed. */
  const int swap = mode == KX_MEM_STANDALONE && oldDb != NULL && oldDb->m_shared != NULL;
  if (SharedOrWriter()) {
    KxCESharedMemoryCB* cb = KxCESharedMemoryGetCurrentDatabaseControlBlock(newDb->m_shared);
    if (cb != NULL) KxCEMemoryPoolSet(&cb->m_pool);
    KxDatabaseResetHandles(newDb, 0);
  } else if (swap) {
    KxFileBufferManagerBeginSwap(oldDb->m_shared->m_data.m_dbBufferManager);
    KxFileBufferManagerBeginSwap(oldDb->m_shared->m_data.m_hostIndexBufferManager);
  }
  if ((rc = KxDatabaseLoad(newDb)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseLoadAndSwitchDatabase: Failed to load database.");
  } else {
    PreloadMaster(newDb);
    if (oldDb != NULL) {
      if ((rc = KxDatabaseSwitchDatabase(oldDb, newDb)) != KX_ERROR_SUCCESS)
        KX_TRACE_ERROR("KxDatabaseLoadAndSwitchDatabase: Failed to switch databases.");
    } else {
      KxCategorizationEngineSetCurrentDatabase(newDb);
    }
  }
  if (swap) {
    KxFileBufferManagerEndSwap(oldDb->m_shared->m_data.m_dbBufferManager);
    KxFileBufferManagerEndSwap(oldDb->m_shared->m_data.m_hostIndexBufferManager);
  }
  KxCEMemoryPoolSet(previous);
  return rc;
}

/* Moves the handles of first to second one at a time, then hands over the RTU and custom database
   that second lacks, and switches the buffer managers. The master locks are released between
   handles, so other threads can get in between two moves. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseSwitchDatabase(KxDatabase* first, KxDatabase* second) {
  if (first == NULL || second == NULL || first->m_shared == NULL || second->m_shared == NULL) {
    KX_TRACE_ERROR("KxDatabaseSwitchDatabase: Null pointer passed for firstDb and/or secondDb.");
    return KX_ERROR_NULL_POINTER;
  }
  const KxMemoryEnvironmentMode mode = Mode();
  /* Both handle lists before any handle or master lock: the handles join
   * the second list under its master lock, and an installation on either
   * object walks its list under its own. */
  KxSimpleMutexLock(first->m_handleListMutex);
  KxSimpleMutexLock(second->m_handleListMutex);
  for (KxDatabaseHandleListElement* e = first->m_handleList; e != NULL; e = e->m_next) {
    KxDatabaseHandle* h = e->m_handle;
    if (h == NULL) continue;
    /* Kept in a local, so that the unlock below names the same mutex even if the setup changes
       h->m_handle. */
    KxCESimpleMutex* mutex = h->m_handle != NULL ? h->m_handle->m_mutex : NULL;
    KxSimpleMutexLock(mutex);
    KxDatabaseLockWrite(first);
    KxDatabaseLockWrite(second);
    /* The list element stays in the first list with an empty handle, which is why walks over the
       list test m_handle for NULL. */
    e->m_handle = NULL;
    if (mode == KX_MEM_STANDALONE)
      KxDatabaseHandleSetup(h, second, 0);
    else
      KxDatabaseAddHandle(second, h);
    KxDatabaseUnlockWrite(second);
    KxDatabaseUnlockWrite(first);
    KxSimpleMutexUnlock(mutex);
  }
  KxDatabaseLockWrite(first);
  KxDatabaseLockWrite(second);
  KxDatabaseShared* a = first->m_shared;
  KxDatabaseShared* b = second->m_shared;
  /* What second brought along wins. If first has an RTU and a custom database and second has only
     a custom database, just the RTU is carried over. Standalone also clears the pointer in first,
     so that a single database owns the object; in the other modes both keep pointing to it. */
  if (a->m_currentRTU != NULL && b->m_currentRTU == NULL) {
    b->m_currentRTU = a->m_currentRTU;
    if (mode == KX_MEM_STANDALONE) a->m_currentRTU = NULL;
  }
  if (a->m_currentCDB != NULL && b->m_currentCDB == NULL) {
    b->m_currentCDB = a->m_currentCDB;
    if (mode == KX_MEM_STANDALONE) a->m_currentCDB = NULL;
  }
  KxFileBufferManagerSwitchBufferManager(a->m_data.m_dbBufferManager, b->m_data.m_dbBufferManager);
  KxFileBufferManagerSwitchBufferManager(a->m_data.m_hostIndexBufferManager, b->m_data.m_hostIndexBufferManager);
  KxDatabaseUnlockWrite(second);
  KxDatabaseUnlockWrite(first);
  KxSimpleMutexUnlock(second->m_handleListMutex);
  KxSimpleMutexUnlock(first->m_handleListMutex);
  if (mode != KX_MEM_READER && g_sharedMode != NULL) KxCategorizationEngineSetCurrentDatabase(second);
  return KX_ERROR_SUCCESS;
}

/* After an installation the shared modes re-create their handles and the
 * writer announces the new generation. */
static KX_ERROR_CODE Announce(KxDatabase* database) {
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  if (SharedOrWriter()) rc = KxDatabaseResetHandles(database, 1);
  /* KxDatabaseResetHandles leaves this increment out for a writer, so it is done here, once the
     handles have been re-created. */
  if (Mode() == KX_MEM_WRITER) KxCESharedMemoryHandlesVersionIncrement();
  return rc;
}

/* A reader follows the writer's installation: the same file or none. */
static KX_ERROR_CODE Follow(KxDatabase* database) {
  KxCESharedMemoryHandlesVersionIncrement();
  if (database->m_masterHandle != NULL) KxDatabaseHandleReset(database->m_masterHandle, database);
  return KX_ERROR_SUCCESS;
}

/* Outside reader mode this replaces any pending RTU, loads it and announces it. A reader cannot
   install anything; it only checks that path agrees with the current RTU and then follows. */
static KX_ERROR_CODE UseRTUNoLock(KxDatabase* database, const char* path) {
  KxDatabaseShared* s = database->m_shared;
  KX_ERROR_CODE rc;
  if (Mode() != KX_MEM_READER) {
    KxRTUDestroy(s->m_newRTU);
    s->m_newRTU = KxRTUInitShared(path);
    if (s->m_newRTU == NULL) {
      KX_TRACE_ERROR("KxDatabaseUseRTU: Failed to initialize RTU structure for %s.", path ? path : "");
      return KX_ERROR_RTU_INIT;
    }
    if ((rc = KxDatabaseLoadRTU(database)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxDatabaseUseRTU: Failed to load RTU.");
      return rc;
    }
    return Announce(database);
  }
  KxRTU* current = s->m_currentRTU;
  /* Path and current RTU must both be there or both be missing. A path with no RTU installed is
     refused, as is NULL while one is installed; NULL with none installed passes. */
  if ((path == NULL) != (current == NULL)) {
    KX_TRACE_ERROR("KxDatabaseUseRTU: Invalid path passed to RTU load in reader mode.");
    return KX_ERROR_INVALID_PARAMETER;
  }
  if (path != NULL && KxDatabaseDataValidate(&current->m_data, path) != 0) {
    KX_TRACE_ERROR("KxDatabaseUseRTU: Invalid file name [%s] passed for RTU load in reader mode.", path);
    return KX_ERROR_INVALID_PARAMETER;
  }
  return Follow(database);
}

/* Three cases: a path outside reader mode installs that file, NULL outside reader mode removes the
   current custom database, and a reader only checks that path agrees with what is installed. */
static KX_ERROR_CODE UseCustomDbNoLock(KxDatabase* database, const char* path) {
  KxDatabaseShared* s = database->m_shared;
  KX_ERROR_CODE rc;
  if (Mode() != KX_MEM_READER && path != NULL) {
    KxCustomDbDestroy(s->m_newCDB);
    s->m_newCDB = KxCustomDbInitShared(path);
    if (s->m_newCDB == NULL) {
      KX_TRACE_ERROR("KxDatabaseUseCustomDb: Failed to initialize Custom Database internal structure.");
      return KX_ERROR_CUSTOM_DB_INIT;
    }
    if ((rc = KxDatabaseLoadCustomDB(database)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxDatabaseUseCustomDb: Failed to load custom database.");
      return rc;
    }
    return Announce(database);
  }
  if (Mode() != KX_MEM_READER) {
    KxCustomDbDestroy(s->m_newCDB);
    s->m_newCDB = NULL;
    /* With m_newCDB just set to NULL, this call acts as the removal. */
    KxDatabaseSetNewCustomDB(database);
    return KX_ERROR_SUCCESS;
  }
  KxCustomDb* current = s->m_currentCDB;
  if ((path == NULL) != (current == NULL)) {
    KX_TRACE_ERROR("KxDatabaseUseCustomDb: Invalid path passed to CDB load in reader mode.");
    return KX_ERROR_INVALID_PARAMETER;
  }
  /* The names are compared as plain strings, so another spelling of the same file, such as ./a.db
     for a.db, is refused. */
  if (path != NULL && (current->m_path == NULL || strcmp(current->m_path, path) != 0)) {
    KX_TRACE_ERROR("KxDatabaseUseCustomDb: Invalid file name [%s] passed for CDB load in reader mode.", path);
    return KX_ERROR_INVALID_PARAMETER;
  }
  return Follow(database);
}

/* An installation runs under the master lock with the object in state 1,
 * and ends in state 4 whatever its outcome. */
static KX_ERROR_CODE Install(KxDatabase* database, const char* path,
                             KX_ERROR_CODE (*work)(KxDatabase*, const char*)) {
  /* The work walks the handle list: its mutex first, as in a switch. */
  KxSimpleMutexLock(database->m_handleListMutex);
  KxDatabaseLockWrite(database);
  database->m_state = KX_DATABASE_STATE_LOADING;
  KX_ERROR_CODE rc = work(database, path);
  database->m_state = KX_DATABASE_STATE_LOADED;
  KxDatabaseUnlockWrite(database);
  KxSimpleMutexUnlock(database->m_handleListMutex);
  return rc;
}

KX_URLDB_API KX_ERROR_CODE KxDatabaseUseRTU(KxDatabase* database, const char* path) {
  if (database == NULL || database->m_shared == NULL) {
    KX_TRACE_ERROR("KxDatabaseUseRTU: Null Database pointer passed.");
    return KX_ERROR_NULL_POINTER;
  }
  return Install(database, path, UseRTUNoLock);
}

/* A NULL path is valid: it removes the custom database or, in a reader, confirms that none is
   installed. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseUseCustomDb(KxDatabase* database, const char* path) {
  if (database == NULL || database->m_shared == NULL) {
    KX_TRACE_ERROR("KxDatabaseUseCustomDb: NULL pointer passed for Main URL DB File pointer.");
    return KX_ERROR_NULL_POINTER;
  }
  return Install(database, path, UseCustomDbNoLock);
}

/* A reader takes the master handle over from the current database and makes this one current. The
   other modes reset the control block of the shared handles, and with setup 1 they also destroy
   the old handles first and create new ones afterwards. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseResetHandles(KxDatabase* database, uint8_t setup) {
  if (database == NULL) return KX_ERROR_NULL_POINTER;
  const KxMemoryEnvironmentMode mode = Mode();
  if (mode != KX_MEM_WRITER) KxCESharedMemoryHandlesVersionIncrement();
  if (mode == KX_MEM_READER) {
    KxDatabase* current = KxCategorizationEngineGetCurrentDatabase();
    if (current != NULL && current != database) {
      if (current->m_masterHandle == NULL) {
        KX_TRACE_ERROR("KxDatabaseResetHandles: Got database without master handle.");
        return KX_ERROR_NULL_POINTER;
      }
      /* The current database gives up its master handle only if the reset returned one; otherwise
         it keeps it. */
      database->m_masterHandle = KxDatabaseHandleReset(current->m_masterHandle, database);
      if (database->m_masterHandle != NULL) current->m_masterHandle = NULL;
    } else if (current == NULL) {
      KxDatabaseGetMasterHandle(database);
    }
    if (current != database) KxCategorizationEngineSetCurrentDatabase(database);
    return KX_ERROR_SUCCESS;
  }
  /* The handles go before their slots are reset: their files are closed
   * while the per-handle data is still there. */
  if (setup == 1) {
    if (mode == KX_MEM_WRITER) KxDatabaseDestroyHandleListNoMasterLock(database, 1);
    /* Clearing m_masterHandle matters beyond the release: KxDatabaseSharedModeSetupHandles then
       obtains a new master instead of counting the old one. */
    if (database->m_masterHandle != NULL) {
      KxDatabaseHandleSharedDestroy(database->m_masterHandle->m_handle);
      KxFilePointerDestroy(database->m_masterHandle->m_pointer);
      KxFreeHeapO(database->m_masterHandle);
      database->m_masterHandle = NULL;
    }
  }
  KX_ERROR_CODE rc = KxCESharedMemoryCurrentHandlesControlBlockReset();
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseResetHandles: Failed to reset current shared handles control block.");
    return rc;
  }
  if (setup != 1) {
    /* Only the writer's count goes to 0. Shared mode keeps its own, because
       KxDatabaseSharedModeSetupHandles reads it as the number of handles wanted. */
    if (mode == KX_MEM_WRITER) g_sharedMode->m_numberOfHandles = 0;
    return KX_ERROR_SUCCESS;
  }
  rc = KxDatabaseSharedModeSetupHandles(database);
  if (mode == KX_MEM_WRITER) KxDatabaseHandleCloseFiles(database->m_masterHandle);
  return rc;
}

/* Provides the master handle and the extra ones. A writer with m_maxHandles 4 gets the master and
   three handles in the list, made by the rounds 2, 3 and 4. With 0 or 1 wanted, the master alone
   is enough. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseSharedModeSetupHandles(KxDatabase* database) {
  if (database == NULL || g_sharedMode == NULL) return KX_ERROR_NULL_POINTER;
  const KxMemoryEnvironmentMode mode = Mode();
  /* Must be read before the lines below overwrite m_numberOfHandles, which in shared mode is
     itself the wanted number. */
  const uint32_t wanted = mode == KX_MEM_WRITER ? g_sharedMode->m_maxHandles : g_sharedMode->m_numberOfHandles;
  if (database->m_masterHandle == NULL) {
    g_sharedMode->m_numberOfHandles = 0;
    if (KxDatabaseGetMasterHandle(database) == NULL) {
      KX_TRACE_ERROR("KxDatabaseSharedModeSetupHandles: Failed to get database's master handle.");
      return KX_ERROR_NULL_POINTER;
    }
  } else {
    g_sharedMode->m_numberOfHandles = 1;
  }
  if (wanted < 2) return KX_ERROR_SUCCESS;
  for (uint32_t i = 2; i <= wanted; ++i) {
    KxDatabaseHandle* h = KxDatabaseHandleInit(database);
    if (h == NULL) {
      KX_TRACE_ERROR("KxDatabaseSharedModeSetupHandles: Failed to initialized database handle for shared mode.");
      return KX_ERROR_NULL_POINTER;
    }
    if (mode == KX_MEM_WRITER) {
      if (KxDatabaseAddHandle(database, h) == NULL) {
        KX_TRACE_ERROR("KxDatabaseSharedModeSetupHandles: Failed to add database handle to the list.");
        /* Only the handle that could not be added is released; those added in earlier rounds stay
           in the list. */
        KxFilePointerDestroy(h->m_pointer);
        KxFreeHeapO(h);
        return KX_ERROR_NULL_POINTER;
      }
    } else {
      KxDatabaseHandleDestroy(h);
    }
  }
  /* Puts back the count that was overwritten above, as shared mode does not keep the extra handles
     in a list and the next setup needs this number. */
  if (mode == KX_MEM_SHARED) g_sharedMode->m_numberOfHandles = wanted;
  return KX_ERROR_SUCCESS;
}
