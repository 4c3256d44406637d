/*
 * Creates, rebinds and destroys the handles that lookups run on. A handle is a heap record of one
 * process with its own file pointer, set over per-handle data that holds the open files, the cache
 * control blocks and private copies of the expression lists. In standalone mode the handle owns
 * that data; in the shared modes the data sits in a slot of a shared control block and outlives
 * the handle. Setup binds the data to a database, while copies and update blocks are made when
 * first asked for. Code that switches the memory pool puts the previous one back before it
 * returns.
 */
#include "KxDatabaseHandle.h"

#include <string.h>

#include "KxCESharedMemory.h"
#include "KxCEStatistics.h"
#include "KxCategorizationEngine.h"
#include "KxHostIndexV7.h"
#include "KxMemory.h"
#include "KxRTU.h"
#include "KxTrace.h"

/* Without a mode record the process counts as standalone. */
static KxMemoryEnvironmentMode Mode(void) { return g_sharedMode != NULL ? g_sharedMode->m_mode : KX_MEM_STANDALONE; }
/* Also true when a shared mode is set but there is no shared block, so this and the mode tests are
   not exact opposites. */
static int Standalone(void) { return Mode() == KX_MEM_STANDALONE || KxCESharedMemoryGet() == NULL; }
/* The modes that fill the shared slots; a reader only uses what it finds there. */
static int SharedOrWriter(void) { return Mode() == KX_MEM_SHARED || Mode() == KX_MEM_WRITER; }

/* Lets go of the page a control block pins (the cache must still exist). */
static void ReleasePage(KxFileBufferCB* cb) {
  /* Clearing the buffer afterwards makes a second call harmless, so a page is not released twice. */
  if (cb != NULL && cb->m_buffer != NULL && cb->m_manager != NULL) KxFileBufferManagerReleaseBuffer(cb, cb->m_buffer);
  if (cb != NULL) cb->m_buffer = NULL;
}

/* Update files are opened on heap handles of their own: per process. */
static KxFileHandle* NewFile(void) {
  KxFileHandle* f = (KxFileHandle*)KxCallocHeapO(1, sizeof *f);
  if (f != NULL) KxFileHandleCreate(f);
  return f;
}

/* Only for handles from NewFile. The two file handles inside the per-handle data are part of that
   record and must not be freed by themselves. */
static void FreeFile(KxFileHandle* f) {
  if (f == NULL) return;
  KxFileHandleDestroy(f);
  KxFreeHeapO(f);
}

/* Names a file's pages in the cache. A checksum of 0x1234 is itself the id, the same for each
   handle on that file; a checksum of 0 falls back to an address, which handles on the same object
   also share. */
static uintptr_t IdOr(uint32_t checksum, const void* fallback) {
  return checksum != 0 ? (uintptr_t)checksum : (uintptr_t)fallback;
}

/* ---- per-handle data ---- */

void KxDatabaseHandleSharedCloseFiles(KxDatabaseHandleShared* self) {
  if (self == NULL) return;
  /* Only the contents go, as the storage belongs to the record. Setup creates both handles afresh
     before it opens anything. */
  KxFileHandleDestroy(&self->m_dbFile);
  KxFileHandleDestroy(&self->m_hostIndexFile);
}

void KxDatabaseHandleSharedDestroyRegexRegisters(KxDatabaseHandleShared* self) {
  if (self == NULL) return;
  /* Works on the slots alone, so it touches this handle's copies and not the lists the database
     owns. */
  if (self->m_mtu != NULL) KxMTUDestroyPatternRegexRegisters(self->m_mtu);
  if (self->m_regex != NULL) KxRegExListDestroyRegexRegisters(self->m_regex);
  if (self->m_rtuRegex != NULL) KxRegExListDestroyRegexRegisters(self->m_rtuRegex);
  if (self->m_embeddedUrlList != NULL) KxEmbeddedUrlListDestroyRegexRegisters(self->m_embeddedUrlList);
}

/* Slots hold only copies: without duplication nothing is stored in them. */
static void FreeRegexCopy(KxRegExList** slot) {
  if (*slot != NULL) {
    KxRegExListDestroy(*slot);
    KxFreeO(*slot);
  }
  *slot = NULL;
}

/* The copies a handle makes for the database it is bound to. */
static void DropCopies(KxDatabaseHandleShared* self) {
  /* The update blocks pin pages in the update's cache, so the database they were made for must
     still exist here. */
  KxDatabaseHandleSharedDestroyRTUFileCB(self);
  KxDatabaseHandleSharedDestroyRTUIndexFileCB(self);
  self->m_rtu = NULL;
  FreeRegexCopy(&self->m_regex);
  FreeRegexCopy(&self->m_rtuRegex);
  if (self->m_mtu != NULL) {
    KxMTUDestroy(self->m_mtu);
    KxFreeO(self->m_mtu);
    self->m_mtu = NULL;
  }
  if (self->m_embeddedUrlList != NULL) {
    KxEmbeddedUrlListDestroy(self->m_embeddedUrlList);
    KxFreeO(self->m_embeddedUrlList);
    self->m_embeddedUrlList = NULL;
  }
}

static void DestroyStatistics(KxDatabaseHandleShared* self) {
  if (self->m_urlStatistics == NULL) return;
  /* The statistics hold the only pointer to their mutex, so it is saved first and destroyed once
     they are gone. */
  KxCESimpleMutex* mutex = self->m_urlStatistics->m_mutex;
  KxCEStatisticsDestroy(self->m_urlStatistics);
  KxSimpleMutexDestroy(mutex);
  self->m_urlStatistics = NULL;
}

/* Does nothing in the shared modes, where the copies lie in shared memory that other processes may
   be using. */
void KxDatabaseHandleSharedDestroyPtrs(KxDatabaseHandleShared* self) {
  if (self == NULL || !Standalone()) return;
  DropCopies(self);
  DestroyStatistics(self);
}

/* Binds the data to a database, for the first time or again. When it is bound again, the old
   database and its caches must still exist, because pinned pages are handed back to them. */
KX_ERROR_CODE KxDatabaseHandleSharedSetup(KxDatabaseHandleShared* self, KxDatabase* database) {
  if (self == NULL) {
    KX_TRACE_ERROR("KxDatabaseHandleSharedSetup: NULL pointer passed for self.");
    return KX_ERROR_NULL_POINTER;
  }
  if (database == NULL || database->m_shared == NULL) {
    KX_TRACE_ERROR("KxDatabaseHandleSharedSetup: NULL pointer passed for database.");
    return KX_ERROR_NULL_POINTER;
  }
  /* Already bound: the pages go back while the control blocks still name the old cache, since both
     blocks are filled anew below. */
  if (self->m_database != NULL) {
    ReleasePage(&self->m_dbFileCB);
    ReleasePage(&self->m_hostIndexFileCB);
    KxDatabaseHandleSharedCloseFiles(self);
  }
  KxDatabaseShared* shared = database->m_shared;
  KxDatabaseData* data = &shared->m_data;
  /* Set before any file is opened, so that after a failure below the next call still closes what
     this one left open. */
  self->m_database = shared;
  self->m_urlStatisticsLevel = database->m_urlStatisticsLevel;
  /* The database's level replaces one set on the handle, and counters that exist are told at once. */
  if (self->m_urlStatistics != NULL) KxCEStatURLStatCounterStartStop(self->m_urlStatistics, self->m_urlStatisticsLevel);
  const int version7 = data->m_magic == KXDB_MAGIC_NUMBER_V7;
  /* A shared slot other than the master's gets no files: its control blocks carry a null file and
     rely on pages already in the cache. */
  const int withFiles = self->m_isValid != KX_DBH_VALID_SHARED;
  KxFileHandleCreate(&self->m_dbFile);
  KxFileHandleCreate(&self->m_hostIndexFile);
  if (withFiles) {
    if (KxFileHandleInit(&self->m_dbFile, KxCategorizationEngineGetDbBufferSize(), (uint8_t)data->m_isEncrypted) ==
        NULL)
      return KX_ERROR_FAILED_ALLOCATION;
    KX_ERROR_CODE rc = self->m_dbFile.m_vt.m_Open(self->m_dbFile.m_filePtr, data->m_filename, "rb");
    if (rc != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxDatabaseHandleSharedSetup: Failed to open file %s.", data->m_filename ? data->m_filename : "");
      return rc;
    }
    if (version7) {
      uint8_t exists = 0;
      rc = KxHostIndexV7OpenFile(data, &self->m_hostIndexFile, NULL, 0, "rb", &exists);
      if (rc != KX_ERROR_SUCCESS) {
        KX_TRACE_ERROR("KxDatabaseHandleSharedSetup: Failed to open host index file.");
        return rc;
      }
    }
  }
  /* Handles on one database get the same id and manager, and so share cached pages. */
  KxFileBufferCBInit(&self->m_dbFileCB, data->m_dbBufferManager, IdOr(data->m_checksum, shared),
                     withFiles ? &self->m_dbFile : NULL);
  /* Only version 7 has a host index file; for other data the block is emptied, so nothing of an
     earlier binding stays in it. */
  if (version7)
    KxFileBufferCBInit(&self->m_hostIndexFileCB, data->m_hostIndexBufferManager,
                       IdOr(data->m_hostIndexChecksum, shared), withFiles ? &self->m_hostIndexFile : NULL);
  else
    KxFileBufferCBInit(&self->m_hostIndexFileCB, NULL, 0, NULL);
  /* Copies and update blocks belong to the former database; they are made again at the next
     request. */
  if (Standalone()) DropCopies(self);
  return KX_ERROR_SUCCESS;
}

KxDatabaseHandleShared* KxDatabaseHandleSharedInit(KxDatabase* database, uint8_t master) {
  KxDatabaseHandleShared* self = (KxDatabaseHandleShared*)KxCallocO(1, sizeof *self);
  if (self == NULL) {
    KX_TRACE_ERROR("KxDatabaseHandleSharedInit: Failed to allocate memory for database handle shared data.");
    return NULL;
  }
  const int standalone = Standalone();
  /* The kind is fixed before Setup runs, because Setup decides from it whether to open files. */
  if (standalone)
    self->m_isValid = master ? KX_DBH_VALID_MASTER : KX_DBH_VALID;
  else
    self->m_isValid = master ? KX_DBH_VALID_MASTER_SHARED : KX_DBH_VALID_SHARED;
  self->m_rtuFileCB = self->m_rtuIndexFileCB = NULL;
  if (standalone) {
    if (!KxCategorizationEngineIsStatisticsDisabled()) {
      KxCESimpleMutex* mutex = KxSimpleMutexInit();
      self->m_urlStatistics = mutex != NULL ? KxCEStatisticsInit(mutex) : NULL;
      /* Statistics are optional: when they cannot be made, the mutex is given back and the handle
         works without them. */
      if (self->m_urlStatistics == NULL) KxSimpleMutexDestroy(mutex);
    }
    /* The handle's own mutex is required, so a failure here undoes the statistics and gives up. */
    self->m_mutex = KxSimpleMutexInit();
    if (self->m_mutex == NULL) {
      KX_TRACE_ERROR("KxDatabaseHandleSharedInit: Failed to initialize handle's mutex.");
      DestroyStatistics(self);
      KxFreeO(self);
      return NULL;
    }
  } else {
    self->m_version = g_sharedMode->m_handlesVersion;
  }
  if (KxDatabaseHandleSharedSetup(self, database) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseHandleInit: Failed to setup database handle.");
    KxDatabaseHandleSharedDestroy(self);
    return NULL;
  }
  return self;
}

void KxDatabaseHandleSharedDestroy(KxDatabaseHandleShared* self) {
  if (self == NULL) return;
  /* Kept in a local, because the record is freed while the lock is still held and the mutex is
     destroyed last. */
  KxCESimpleMutex* mutex = self->m_mutex;
  KxSimpleMutexLock(mutex);
  const int withFiles = self->m_isValid != KX_DBH_VALID_SHARED;
  if (Standalone()) {
    /* Pages are released while the control blocks still know their manager, and the blocks are
       destroyed only afterwards. */
    ReleasePage(&self->m_dbFileCB);
    ReleasePage(&self->m_hostIndexFileCB);
    KxDatabaseHandleSharedCloseFiles(self);
    self->m_isValid = KX_DBH_INVALID;
    KxFileBufferCBDestroy(&self->m_dbFileCB);
    KxFileBufferCBDestroy(&self->m_hostIndexFileCB);
    KxDatabaseHandleSharedDestroyPtrs(self);
    self->m_mutex = NULL;
    KxFreeO(self);
    KxSimpleMutexUnlock(mutex);
    KxSimpleMutexDestroy(mutex);
    return;
  }
  /* In the shared modes the record stays in its slot; only the files this process opened are
     closed. */
  if (withFiles) {
    KxDatabaseHandleSharedCloseFiles(self);
    KxFileBufferCB* blocks[2] = {self->m_rtuFileCB, self->m_rtuIndexFileCB};
    for (int i = 0; i < 2; ++i)
      if (blocks[i] != NULL && blocks[i]->m_file != NULL) {
        /* The file handles are heap objects of this process, while the blocks that named them stay
           in the pool. */
        FreeFile(blocks[i]->m_file);
        blocks[i]->m_file = NULL;
      }
    self->m_rtuFileCB = self->m_rtuIndexFileCB = NULL;
  }
  KxSimpleMutexUnlock(mutex);
}

/* A copy of `source` in `*slot`, remade when the source's version changed. */
#define HANDLE_COPY(type, slot, source, copy, destroy, allocMsg, copyMsg)         \
  do {                                                                            \
    if (!KxCategorizationEngineGetDuplicateRegex()) return (source);              \
    if (*(slot) != NULL && (*(slot))->m_version == (source)->m_version) return *(slot); \
    if (Mode() == KX_MEM_READER) return NULL;                                     \
    if (*(slot) != NULL) {                                                        \
      destroy(*(slot));                                                           \
      KxFreeO(*(slot));                                                           \
      *(slot) = NULL;                                                             \
    }                                                                             \
    type* made = (type*)KxCallocO(1, sizeof(type));                               \
    if (made == NULL) {                                                           \
      KX_TRACE_ERROR(allocMsg);                                                   \
      return NULL;                                                                \
    }                                                                             \
    if (copy(made, (source)) != KX_ERROR_SUCCESS) {                               \
      KX_TRACE_ERROR(copyMsg);                                                    \
      destroy(made);                                                              \
      KxFreeO(made);                                                              \
      return NULL;                                                                \
    }                                                                             \
    *(slot) = made;                                                               \
    return made;                                                                  \
  } while (0)

/* HANDLE_COPY returns on each of its paths, so nothing may follow it. Without duplication the
   caller gets the database's own object. Otherwise the slot's copy serves while its version
   matches: a copy at version 4 with the source at 5 is destroyed and remade. A reader never builds
   one and gets null instead. */
KxMTU* KxDatabaseHandleSharedGetMTU(KxDatabaseHandleShared* self) {
  if (self == NULL || self->m_database == NULL) return NULL;
  HANDLE_COPY(KxMTU, &self->m_mtu, &self->m_database->m_mtu, KxMTUCopy, KxMTUDestroy,
              "Failed to allocate memory for new MTU", "Failed to copy MTU");
}

/* Works as the getter above, so a null answer may mean no database, a failed copy, or a reader
   whose slot holds no current copy. */
KxEmbeddedUrlList* KxDatabaseHandleSharedGetEmbeddedUrlList(KxDatabaseHandleShared* self) {
  if (self == NULL || self->m_database == NULL) return NULL;
  HANDLE_COPY(KxEmbeddedUrlList, &self->m_embeddedUrlList, &self->m_database->m_embeddedUrls, KxEmbeddedUrlListCopy,
              KxEmbeddedUrlListDestroy, "Failed to allocate memory for new Embedded List",
              "Failed to copy Embedded List");
}

/* Empties and frees an update control block; its file is destroyed. */
static void DestroyUpdateBlock(KxFileBufferCB** slot) {
  KxFileBufferCB* cb = *slot;
  /* An empty slot is fine, so callers need not check before dropping a block. */
  if (cb == NULL) return;
  if (Standalone()) ReleasePage(cb);
  FreeFile(cb->m_file);
  KxFileBufferCBDestroy(cb);
  /* The block must be freed under the pool setting it was allocated with, which is why the
     per-process callers select the heap first. */
  KxFreeO(cb);
  *slot = NULL;
}

void KxDatabaseHandleSharedDestroyRTUFileCB(KxDatabaseHandleShared* self) {
  if (self != NULL) DestroyUpdateBlock(&self->m_rtuFileCB);
}

void KxDatabaseHandleSharedDestroyRTUIndexFileCB(KxDatabaseHandleShared* self) {
  if (self != NULL) DestroyUpdateBlock(&self->m_rtuIndexFileCB);
}

/* What differs between the data block and the index block, so that one function can build both. */
typedef struct UpdateBlockKind_ {
  const char* allocMsg;
  const char* managerMsg;
  const char* fileMsg;
  const char* openMsg;
  /* 0 for the data file, 1 for its host index; selects the cache, the way the file is opened and
     the page id. */
  int index;
} UpdateBlockKind;

static const UpdateBlockKind kDataBlock = {
    "KxDatabaseHandleGetRTUFileCB: Failed to allocate memory for RTU encrypted file buffer control block.",
    "KxDatabaseHandleGetRTUFileCB: Failed to obtain RTU buffer manager.",
    "KxDatabaseHandleGetRTUFileCB: Failed to allocate memory for RTU file.",
    "KxDatabaseHandleGetRTUIndexFileCB: Failed to open RTU file.", 0};
static const UpdateBlockKind kIndexBlock = {
    "KxDatabaseHandleGetRTUIndexFileCB: Failed to allocate memory for RTU encrypted index file buffer control block.",
    "KxDatabaseHandleGetRTUIndexFileCB: Failed to obtain RTU index buffer manager.",
    "KxDatabaseHandleGetRTUIndexFileCB: Failed to allocate memory for RTU index file.",
    "KxDatabaseHandleGetRTUIndexFileCB: Failed to open RTU index file.", 1};

/* Builds a control block for an update file and stores it in `*slot` only when complete, so a
   failed attempt leaves the slot empty and the next request tries again. */
static KxFileBufferCB* UpdateBlock(KxDatabaseHandleShared* self, KxRTU* rtu, KxFileBufferCB** slot,
                                   const UpdateBlockKind* kind) {
  if (self == NULL || rtu == NULL) return NULL;
  /* A filled slot is returned whichever update is passed in, so callers must empty it when the
     update changes. */
  if (*slot != NULL) return *slot;
  KxFileBufferCB* cb = (KxFileBufferCB*)KxCallocO(1, sizeof *cb);
  if (cb == NULL) {
    KX_TRACE_ERROR("%s", kind->allocMsg);
    return NULL;
  }
  KxDatabaseData* data = &rtu->m_data;
  KxFileBufferManager* manager = kind->index ? data->m_hostIndexBufferManager : data->m_dbBufferManager;
  KxFileHandle* file = NULL;
  /* The message doubles as the error flag: the first failure skips the remaining steps, and a
     single exit frees what was made. */
  const char* failure = manager == NULL ? kind->managerMsg : NULL;
  /* Data without files of its own gets a block with a null file. */
  if (failure == NULL && self->m_isValid != KX_DBH_VALID_SHARED) {
    file = NewFile();
    if (file == NULL) {
      failure = kind->fileMsg;
    } else if (kind->index ? KxRTUIndexFileOpen(rtu, file) != KX_ERROR_SUCCESS
                           : (KxFileHandleInit(file, KxCategorizationEngineGetDbBufferSize(),
                                               (uint8_t)data->m_isEncrypted) == NULL ||
                              KxRTUFileOpen(rtu, file) != KX_ERROR_SUCCESS)) {
      failure = kind->openMsg;
    }
  }
  if (failure != NULL) {
    KX_TRACE_ERROR("%s", failure);
    FreeFile(file);
    /* Pool blocks stay in their pool; heap blocks go. */
    if (Standalone() || g_memoryPool == NULL) KxFreeO(cb);
    return NULL;
  }
  uintptr_t id = kind->index ? IdOr(data->m_hostIndexChecksum, &data->m_hostIndex) : IdOr(data->m_checksum, rtu);
  KxFileBufferCBInit(cb, manager, id, file);
  *slot = cb;
  return cb;
}

/* A reader's blocks live on its heap, on its own handle record: the
 * per-handle data is shared, and a pointer of this process stored there
 * would be followed by the others (and freed under them). */
static KxFileBufferCB* ProcessBlock(KxDatabaseHandle* self, KxRTU* rtu, KxFileBufferCB** slot,
                                    const UpdateBlockKind* kind) {
  if (self->m_handle == NULL || rtu == NULL) return NULL;
  /* Blocks made for another update are dropped first, since a filled slot would otherwise be
     returned unchanged. */
  if (self->m_rtu != rtu) {
    KxDatabaseHandleDestroyProcessBlocks(self);
    self->m_rtu = rtu;
  }
  /* With no pool set, the allocation comes from the heap; the caller's pool is put back right
     after. */
  KxCEMemoryPool* previous = KxCEMemoryPoolSet(NULL);
  KxFileBufferCB* cb = UpdateBlock(self->m_handle, rtu, slot, kind);
  KxCEMemoryPoolSet(previous);
  return cb;
}

void KxDatabaseHandleDestroyProcessBlocks(KxDatabaseHandle* self) {
  if (self == NULL) return;
  /* The blocks came from the heap, so they have to be freed with no pool selected. */
  KxCEMemoryPool* previous = KxCEMemoryPoolSet(NULL);
  DestroyUpdateBlock(&self->m_rtuFileCB);
  DestroyUpdateBlock(&self->m_rtuIndexFileCB);
  KxCEMemoryPoolSet(previous);
  self->m_rtu = NULL;
}

KxFileBufferCB* KxDatabaseHandleSharedGetRTUFileCB(KxDatabaseHandleShared* self, KxRTU* rtu) {
  return self != NULL ? UpdateBlock(self, rtu, &self->m_rtuFileCB, &kDataBlock) : NULL;
}

KxFileBufferCB* KxDatabaseHandleSharedGetRTUIndexFileCB(KxDatabaseHandleShared* self, KxRTU* rtu) {
  return self != NULL ? UpdateBlock(self, rtu, &self->m_rtuIndexFileCB, &kIndexBlock) : NULL;
}

KX_ERROR_CODE KxDatabaseHandleSharedRTUSetup(KxDatabaseHandleShared* self, KxRTU* rtu, uint8_t preload) {
  if (self == NULL) {
    KX_TRACE_ERROR("KxDatabaseHandleSharedRTUSetup: NULL pointer passed for self.");
    return KX_ERROR_NULL_POINTER;
  }
  if (rtu == NULL) {
    KX_TRACE_ERROR("KxDatabaseHandleSharedRTUSetup: NULL pointer passed for rtu.");
    return KX_ERROR_NULL_POINTER;
  }
  /* Both slots are emptied first, or the getters below would return the blocks of the former
     update. */
  KxDatabaseHandleSharedDestroyRTUFileCB(self);
  KxDatabaseHandleSharedDestroyRTUIndexFileCB(self);
  self->m_rtu = NULL;
  KxFileBufferCB* data = KxDatabaseHandleSharedGetRTUFileCB(self, rtu);
  if (data == NULL) {
    KX_TRACE_ERROR("KxDatabaseHandleRTUSetup: Failed to obtain RTU file buffer control block.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  KxFileBufferCB* index = KxDatabaseHandleSharedGetRTUIndexFileCB(self, rtu);
  if (index == NULL) {
    KX_TRACE_ERROR("KxDatabaseHandleRTUSetup: Failed to obtain RTU index file buffer control block.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  /* Set only when both blocks exist, so a null here after a call means the setup did not complete. */
  self->m_rtu = rtu;
  /* Preloading fills a cache that other handles read too, so one handle doing it is enough; the
     master flag arrives here as `preload`. */
  if (preload != 1) return KX_ERROR_SUCCESS;
  KxCEMemoryPool* previous = g_memoryPool;
  if (SharedOrWriter()) {
    KxCESharedMemoryCB* cb = KxCESharedMemoryGetCurrentRTUControlBlock(rtu);
    /* Pages loaded now have to come from the update's own shared pool for other processes to reach
       them. */
    if (cb != NULL) KxCEMemoryPoolSet(&cb->m_pool);
  }
  KX_TRACE_AUDIT("KxDatabaseHandleRTUSetup: RTU pre-load starts.");
  /* A failed preload is only traced, and the setup still succeeds. */
  KX_ERROR_CODE rc = KxFileBufferManagerPreload(data, (KxCEPreloadType)KxCategorizationEngineGetDBPreloadType());
  KX_TRACE_AUDIT("KxDatabaseHandleRTUSetup: RTU pre-load finishes with result %d.", rc);
  KX_TRACE_AUDIT("KxDatabaseHandleRTUSetup: Host index pre-load starts.");
  rc = KxFileBufferManagerPreload(index, (KxCEPreloadType)KxCategorizationEngineGetIndexPreloadType());
  KX_TRACE_AUDIT("KxDatabaseHandleRTUSetup: Host index pre-load finishes with result %d.", rc);
  if (SharedOrWriter()) {
    /* The pages stay in the shared cache; the blocks were this process's. */
    FreeFile(data->m_file);
    data->m_file = NULL;
    FreeFile(index->m_file);
    index->m_file = NULL;
    /* The pointers are dropped without freeing the blocks, so the next request builds new ones. */
    self->m_rtuFileCB = self->m_rtuIndexFileCB = NULL;
  }
  KxCEMemoryPoolSet(previous);
  return KX_ERROR_SUCCESS;
}

/* ---- handles ---- */

static KxFilePointer* NewPointer(KxDatabaseHandleShared* data) {
  /* The pointer refers to the file and control block inside the per-handle data, so it must be
     destroyed before that data goes and made again when the data changes. */
  KxFilePointer* p = KxFilePointerInit(&data->m_dbFile, 1, &data->m_dbFileCB);
  if (p == NULL) KX_TRACE_ERROR("KxDatabaseHandleSetup: Failed to initialize database pointer.");
  return p;
}

/* Makes a handle in one of three ways: standalone creates its data, a reader picks up data already
   in a slot, and the other shared modes fill a slot. `*newSlot` becomes 1 only when an empty slot
   was filled. */
KX_URLDB_API KxDatabaseHandle* KxDatabaseHandleInitEx(KxDatabase* database, uint8_t master, uint8_t* newSlot) {
  if (newSlot != NULL) *newSlot = 0;
  KxCEMemoryPool* previous = g_memoryPool;
  KxDatabaseHandleShared* data = NULL;
  uint32_t handleIndex = 0, index = 0;
  const int standalone = Standalone();
  if (standalone) {
    data = KxDatabaseHandleSharedInit(database, master);
    if (data == NULL) {
      KX_TRACE_ERROR("KxDatabaseHandleInit: Failed to initialize shared handle data.");
      return NULL;
    }
  } else {
    KxCESharedMemoryCB* cb = KxCESharedMemoryGetCurrentHandlesControlBlock();
    if (cb == NULL || cb->m_data == NULL) {
      KX_TRACE_ERROR("KxDatabaseHandleInit: Failed to get handles control block.");
      return NULL;
    }
    if (g_sharedMode->m_numberOfHandles >= g_sharedMode->m_maxHandles) {
      KX_TRACE_ERROR("KxDatabaseHandleInit: Maximum number of handles in shared mode reached.");
      return NULL;
    }
    /* Taken before the count goes up: the master gets slot 0, and with it in place the count is 1,
       so the next handle gets slot 1 and the one after it slot 2. */
    index = master ? 0 : g_sharedMode->m_numberOfHandles;
    g_sharedMode->m_numberOfHandles++;
    KxDatabaseHandleShared** slots = (KxDatabaseHandleShared**)cb->m_data;
    if (Mode() == KX_MEM_READER) {
      /* A reader's slots start at its own offset: with an offset of 4, index 1 means slot 5, which
         must be below the maximum and already filled. */
      handleIndex = g_sharedMode->m_handleIndex;
      if (handleIndex + index >= g_sharedMode->m_maxHandles ||
          (data = slots[handleIndex + index]) == NULL) {
        KX_TRACE_ERROR("KxDatabaseHandleInit: Got NULL for should be allocated shared handle data.");
        return NULL;
      }
    } else {
      /* The per-handle data must come from the control block's pool, as it is reached through the
         shared slots. */
      KxCEMemoryPoolSet(&cb->m_pool);
      if (slots[index] != NULL) {
        /* Here this closes files but does not free the record. The slot then counts as used, so
           the caller skips the full initialization. */
        KxDatabaseHandleSharedDestroy(slots[index]);
        slots[index] = NULL;
      } else if (newSlot != NULL) {
        *newSlot = 1;
      }
      data = KxDatabaseHandleSharedInit(database, master);
      if (data == NULL) {
        KX_TRACE_ERROR("KxDatabaseHandleInit: Failed to initialize shared handle data.");
        KxCEMemoryPoolSet(previous);
        return NULL;
      }
      /* Remembered so that the later full initialization allocates from the same pool. */
      data->m_control = cb;
      slots[index] = data;
      KxCEMemoryPoolSet(previous);
    }
  }
  /* The handle itself is on the heap even in the shared modes, because it holds pointers that mean
     something only in this process. */
  KxDatabaseHandle* self = (KxDatabaseHandle*)KxCallocHeapO(1, sizeof *self);
  if (self == NULL) {
    KX_TRACE_ERROR("KxDatabaseHandleInit: Failed to allocate memory for database handle.");
    /* Only standalone data belongs to the handle; data in a shared slot is left where it is. */
    if (standalone) KxDatabaseHandleSharedDestroy(data);
    KxCEMemoryPoolSet(previous);
    return NULL;
  }
  KxCESharedMemory* block = KxCESharedMemoryGet();
  /* Reset uses this index to find the same slot in a newer control block. */
  self->m_sharedIndex = handleIndex + index;
  self->m_version = block != NULL ? block->m_version : 0;
  self->m_database = database;
  self->m_handle = data;
  self->m_pointer = NewPointer(data);
  if (self->m_pointer == NULL) {
    if (standalone) KxDatabaseHandleSharedDestroy(data);
    KxFreeHeapO(self);
    KxCEMemoryPoolSet(previous);
    return NULL;
  }
  self->m_masterHandle = master;
  KxCEMemoryPoolSet(previous);
  KxTraceDebug("KxDatabaseHandle: Initialization result: %p", (void*)self);
  return self;
}

KX_URLDB_API KxDatabaseHandle* KxDatabaseHandleInit(KxDatabase* database) {
  KxTraceDebug("KxDatabaseHandleInit");
  if (database == NULL) {
    KX_TRACE_ERROR("KxDatabaseHandleInit: Null pointer to database.");
    return NULL;
  }
  /* The first handle made while the database has no master becomes the master. It is not put in
     the database's handle list. */
  uint8_t master = database->m_masterHandle == NULL;
  uint8_t newSlot = 0;
  KxDatabaseHandle* self = KxDatabaseHandleInitEx(database, master, &newSlot);
  if (self == NULL) {
    KX_TRACE_ERROR("KxDatabaseHandleInit: Failed to initialize database handle.");
    return NULL;
  }
  /* Only a slot that was empty is filled ahead of use; a reused slot is left to the caller. */
  if (SharedOrWriter() && newSlot && KxDatabaseHandleSharedModeFullInitialize(self, database) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseHandleInit. Failed to fully initialize database shared handle.");
    KxDatabaseHandleDestroy(self);
    return NULL;
  }
  /* A handle made before the database is loaded is not listed here; Setup lists it when it binds
     the handle. */
  if (!master && database->m_state == KX_DATABASE_STATE_LOADED) KxDatabaseAddHandle(database, self);
  return self;
}

/* Lookups are counted on the handle and passed on 16 at a time, which keeps most of them away from
   the common counter: 40 lookups make two additions and leave 8 pending until a flush. */
enum { kTPSBatch = 16 };

void KxDatabaseHandleFlushTPS(KxDatabaseHandle* self, KxDatabase* database) {
  if (self == NULL || self->m_tpsPending == 0) return;
  KxCEStatistics* stat = database != NULL ? KxDatabaseGetStat(database) : NULL;
  if (stat != NULL) KxCEStatTPSCounterAdd(stat, self->m_tpsPending);
  /* Cleared even when the database has no statistics, so those lookups are dropped and not carried
     to the next database. */
  self->m_tpsPending = 0;
}

/* The pending count is a plain field changed without a lock, which works because one thread at a
   time uses a handle. */
void KxDatabaseHandleTickTPS(KxDatabaseHandle* self, KxDatabase* database) {
  if (++self->m_tpsPending >= kTPSBatch) KxDatabaseHandleFlushTPS(self, database);
}

/* Moves an existing handle to another database; the old one must still be there for the flush and
   for the pages that are given back. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseHandleSetup(KxDatabaseHandle* self, KxDatabase* database, uint8_t master) {
  if (self == NULL) return KX_ERROR_NULL_POINTER;
  KxDatabaseHandleFlushTPS(self, self->m_database); /* counted lookups belong to the database they read */
  KxDatabaseHandleDestroyProcessBlocks(self);
  /* The pointer reads through the file and block that the shared setup is about to replace, so it
     goes first; after a failure it stays null. */
  KxFilePointerDestroy(self->m_pointer);
  self->m_pointer = NULL;
  KX_ERROR_CODE rc = KxDatabaseHandleSharedSetup(self->m_handle, database);
  if (rc == KX_ERROR_SUCCESS) {
    self->m_masterHandle = master;
    self->m_pointer = NewPointer(self->m_handle);
    if (self->m_pointer == NULL)
      rc = KX_ERROR_DB_POINTER_INIT;
    else if (!master)
      KxDatabaseAddHandle(database, self);
  }
  /* Changed even when the setup failed, so the handle no longer refers to the old database. */
  self->m_database = database;
  return rc;
}

/* Moves a shared-mode handle to the current generation of slots, keeping its index. The old
   per-handle data is not freed, as it belongs to its slot. */
KX_URLDB_API KxDatabaseHandle* KxDatabaseHandleReset(KxDatabaseHandle* self, KxDatabase* database) {
  if (self == NULL || g_sharedMode == NULL) return NULL;
  uint64_t generation = g_sharedMode->m_handlesVersion;
  /* Only traced, not refused: a handle at version 5 passes quietly at generation 8 and is reported
     at 9. */
  if (generation > self->m_version + 3)
    KX_TRACE_ERROR("KxDatabaseHandleReset: Handle %X is outdated. Writer loads data too fast.",
                   (unsigned)(uintptr_t)self);
  KxCESharedMemoryCB* cb = KxCESharedMemoryGetCurrentHandlesControlBlock();
  if (cb == NULL || cb->m_data == NULL) {
    KX_TRACE_ERROR("KxDatabaseHandleReset: Failed to get current handles control block.");
    return NULL;
  }
  KxDatabaseHandleShared* data =
      self->m_sharedIndex < g_sharedMode->m_maxHandles ? ((KxDatabaseHandleShared**)cb->m_data)[self->m_sharedIndex]
                                                       : NULL;
  if (data == NULL) {
    KX_TRACE_ERROR("KxDatabaseHandleReset: Got NULL for shared handle data.");
    return NULL;
  }
  /* Nothing is torn down until the new data is found, so the null returns above leave the handle
     as it was. */
  KxDatabaseHandleDestroyProcessBlocks(self);
  KxFilePointerDestroy(self->m_pointer);
  self->m_handle = data;
  self->m_database = database;
  self->m_version = generation;
  self->m_pointer = NewPointer(data);
  return self->m_pointer != NULL ? self : NULL;
}

KX_URLDB_API void KxDatabaseHandleDestroy(KxDatabaseHandle* self) {
  if (self == NULL || self->m_handle == NULL) {
    KX_TRACE_ERROR("KxDatabaseHandleDestroy: Passed null database handle.");
    /* A handle without data has no pointer or blocks to release, so only the record goes. */
    if (self != NULL) KxFreeHeapO(self);
    return;
  }
  /* Done first, while the database can still be reached; after Invalidate it is null and the
     pending count is dropped. */
  KxDatabaseHandleFlushTPS(self, self->m_database);
  KxDatabaseHandleDestroyProcessBlocks(self);
  KxFilePointerDestroy(self->m_pointer);
  self->m_pointer = NULL;
  KxDatabase* database = self->m_database;
  if (Standalone()) {
    /* This also releases pinned pages, so the database's caches must outlive its handles. */
    KxDatabaseHandleSharedDestroy(self->m_handle);
    if (database != NULL) KxDatabaseRemoveHandle(database, self);
  } else {
    /* The count stops at 1: with 2 handles it falls to 1, and destroying the last one leaves it
       there. */
    if (g_sharedMode->m_numberOfHandles >= 2 && database != NULL && database->m_state == KX_DATABASE_STATE_LOADED)
      g_sharedMode->m_numberOfHandles--;
    /* The list must not keep a handle its caller destroyed (the object
     * destroys what is left in it). */
    if (database != NULL) KxDatabaseRemoveHandleNoLock(database, self);
  }
  KxFreeHeapO(self);
}

/* Cuts a standalone handle off from its database while leaving the record for its owner to
   destroy. Afterwards the database getter answers null, and the statistics calls refuse the
   handle. */
KX_URLDB_API void KxDatabaseHandleInvalidate(KxDatabaseHandle* self) {
  if (self == NULL || self->m_handle == NULL || !Standalone()) return;
  KxSimpleMutexLock(self->m_handle->m_mutex);
  self->m_handle->m_isValid = KX_DBH_INVALID;
  self->m_database = NULL;
  KxSimpleMutexUnlock(self->m_handle->m_mutex);
}

KX_URLDB_API void KxDatabaseHandleCloseFiles(KxDatabaseHandle* self) {
  /* The control blocks go on naming the closed files until the handle is set up again. */
  if (self != NULL) KxDatabaseHandleSharedCloseFiles(self->m_handle);
}

KX_URLDB_API KxDatabase* KxDatabaseHandleGetDatabase(KxDatabaseHandle* self) {
  if (self == NULL || self->m_handle == NULL) return NULL;
  return self->m_database;
}

KX_URLDB_API KxFileHandle* KxDatabaseHandleGetDatabaseFileHandle(KxDatabaseHandle* self) {
  if (self == NULL || self->m_handle == NULL) return NULL;
  /* Points into the per-handle data, so it must not be kept after the handle is destroyed or
     reset. The two getters below answer in the same way. */
  return &self->m_handle->m_dbFile;
}

KX_URLDB_API KxFileBufferCB* KxDatabaseHandleGetDatabaseFileCB(KxDatabaseHandle* self) {
  if (self == NULL || self->m_handle == NULL) return NULL;
  return &self->m_handle->m_dbFileCB;
}

KX_URLDB_API KxFileBufferCB* KxDatabaseHandleGetHostIndexFileCB(KxDatabaseHandle* self) {
  if (self == NULL || self->m_handle == NULL) return NULL;
  return &self->m_handle->m_hostIndexFileCB;
}

KX_URLDB_API KxFileBufferCB* KxDatabaseHandleGetRTUFileCB(KxDatabaseHandle* self, KxRTU* rtu) {
  if (self == NULL) return NULL;
  if (Mode() == KX_MEM_READER) return ProcessBlock(self, rtu, &self->m_rtuFileCB, &kDataBlock);
  return KxDatabaseHandleSharedGetRTUFileCB(self->m_handle, rtu);
}

KX_URLDB_API KxFileBufferCB* KxDatabaseHandleGetRTUIndexFileCB(KxDatabaseHandle* self, KxRTU* rtu) {
  if (self == NULL) return NULL;
  if (Mode() == KX_MEM_READER) return ProcessBlock(self, rtu, &self->m_rtuIndexFileCB, &kIndexBlock);
  return KxDatabaseHandleSharedGetRTUIndexFileCB(self->m_handle, rtu);
}

/* The handle's data when usable; traces in `fn`'s words otherwise. */
static KxDatabaseHandleShared* Usable(KxDatabaseHandle* self, const char* fn) {
  if (self == NULL) {
    KX_TRACE_ERROR("%s: Passed null database handle.", fn);
    return NULL;
  }
  if (self->m_handle == NULL) {
    KX_TRACE_ERROR("%s: Passed null database handle shared data.", fn);
    return NULL;
  }
  /* Tested last, because the mark lives in the shared data whose pointer was checked just above. */
  if (self->m_handle->m_isValid == KX_DBH_INVALID) {
    KX_TRACE_ERROR("%s: Passed invalid database handle.", fn);
    return NULL;
  }
  return self->m_handle;
}

KX_URLDB_API KxCEStatistics* KxDatabaseHandleGetStat(KxDatabaseHandle* self) {
  KxDatabaseHandleShared* data = Usable(self, "KxDatabaseHandleGetStat");
  /* Null is also a normal answer for a usable handle when statistics are disabled or could not be
     made. */
  return data != NULL ? data->m_urlStatistics : NULL;
}

KX_URLDB_API uint32_t KxDatabaseHandleGetURLStatLevel(KxDatabaseHandle* self) {
  KxDatabaseHandleShared* data = Usable(self, "KxDatabaseHandleGetURLStatLevel");
  /* 0 stands for an unusable handle as well as for a level of 0. */
  return data != NULL ? data->m_urlStatisticsLevel : 0;
}

KX_URLDB_API void KxDatabaseHandleSetURLStatLevel(KxDatabaseHandle* self, uint32_t level) {
  KxDatabaseHandleShared* data = Usable(self, "KxDatabaseHandleSetURLStatLevel");
  if (data == NULL) return;
  /* Lasts until the handle is bound again, when Setup takes the database's level. */
  data->m_urlStatisticsLevel = level;
  if (data->m_urlStatistics != NULL) KxCEStatURLStatCounterStartStop(data->m_urlStatistics, level);
}

KX_URLDB_API KxRegExList* KxDatabaseHandleGetRegex(KxDatabaseHandle* self) {
  /* Answers null for a missing handle or missing data too, so `m_handle` can be used below without
     another check. */
  KxDatabase* database = KxDatabaseHandleGetDatabase(self);
  if (database == NULL || database->m_shared == NULL) return NULL;
  return KxRegExListCopyEx(&self->m_handle->m_regex, &database->m_shared->m_data.m_regex);
}

KX_URLDB_API KxRegExList* KxDatabaseHandleGetRegexRTU(KxDatabaseHandle* self) {
  KxDatabase* database = KxDatabaseHandleGetDatabase(self);
  /* The current update may be absent, and then there is no list to copy. */
  if (database == NULL || database->m_shared == NULL || database->m_shared->m_currentRTU == NULL) return NULL;
  return KxRegExListCopyEx(&self->m_handle->m_rtuRegex, database->m_shared->m_currentRTU->m_regex);
}

KX_URLDB_API KX_ERROR_CODE KxDatabaseHandleRTUSetup(KxDatabaseHandle* self, KxRTU* rtu) {
  if (self == NULL || self->m_handle == NULL) return KX_ERROR_NULL_POINTER;
  /* The master flag is the preload argument, so only the master handle loads the update's pages
     ahead. */
  return KxDatabaseHandleSharedRTUSetup(self->m_handle, rtu, self->m_masterHandle);
}

/* Fills a new shared slot with what the getters would otherwise make on first use, because a
   reader gets null for a copy that is not there. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseHandleSharedModeFullInitialize(KxDatabaseHandle* self, KxDatabase* database) {
  if (self == NULL || self->m_handle == NULL || database == NULL || database->m_shared == NULL)
    return KX_ERROR_SUCCESS;
  KxCEMemoryPool* previous = g_memoryPool;
  /* The copies must land in the pool of the control block that holds the slot, where other
     processes can reach them. */
  if (self->m_handle->m_control != NULL) KxCEMemoryPoolSet(&self->m_handle->m_control->m_pool);
  /* Called to fill the slot; the result is not needed, and a failed copy does not fail the
     initialization. */
  KxDatabaseHandleGetRegex(self);
  KxRTU* rtu = database->m_shared->m_currentRTU;
  if (rtu != NULL) {
    /* Only version-7 updates get data and index blocks, while the expression list is copied for
       any update. */
    if (rtu->m_data.m_magic == KXDB_MAGIC_NUMBER_V7) KxDatabaseHandleRTUSetup(self, rtu);
    KxDatabaseHandleGetRegexRTU(self);
  }
  KxDatabaseHandleSharedGetMTU(self->m_handle);
  KxDatabaseHandleSharedGetEmbeddedUrlList(self->m_handle);
  KxCEMemoryPoolSet(previous);
  return KX_ERROR_SUCCESS;
}
