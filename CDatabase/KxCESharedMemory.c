/*
 * Lays out one memory block that several processes can attach to, and picks the part of it each of
 * them should use. KxCESharedMemoryInit builds a header and a global pool in the block, carves
 * four handle sets and two slots each for database, RTU and custom DB out of that pool, then
 * publishes the address in s_block. Later lookups combine s_block with the process's own
 * g_sharedMode to choose a set or slot. The handle functions at the end create, flush and release
 * the mapping that can supply the block; it must outlive its use through s_block.
 */
#include "KxCESharedMemory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KxCategorizationEngine.h"
#include "KxTrace.h"

/* Null means not attached. It is set only after the block is complete, so other threads cannot
   pick up a half-built one. */
static _Atomic(KxCESharedMemory*) s_block;

#define NOT_INITIALIZED(fn) KX_TRACE_ERROR(fn ": Shared memory is not yet initialized.")

KxCESharedMemory* KxCESharedMemoryGet(void) { return atomic_load(&s_block); }

/* Replaces the data pointer without freeing the old data. A dataSize of 0 just leaves the slot
   empty. */
KX_ERROR_CODE KxCESharedMemoryCBDataReset(KxCESharedMemoryCB* cb, uint64_t dataSize) {
  if (cb == NULL) return KX_ERROR_NULL_POINTER;
  cb->m_data = NULL;
  if (dataSize == 0) return KX_ERROR_SUCCESS;
  /* KxCallocO draws on the selected pool, so the block's own pool is selected for this one
     allocation. */
  KxCEMemoryPool* previous = KxCEMemoryPoolSet(&cb->m_pool);
  cb->m_data = KxCallocO(1, (size_t)dataSize);
  /* Restored before the result is checked, so the failure path leaves the caller's pool selected
     too. */
  KxCEMemoryPoolSet(previous);
  if (cb->m_data == NULL) {
    KX_TRACE_ERROR("KxCESharedMemoryCBDataReset: Failed to allocate memory for data.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  return KX_ERROR_SUCCESS;
}

/* The pool is reset before the data area is allocated from it again; pointers into the old
   contents must not be used afterwards. */
KX_ERROR_CODE KxCESharedMemoryCBReset(KxCESharedMemoryCB* cb, uint64_t dataSize) {
  if (cb == NULL) return KX_ERROR_NULL_POINTER;
  KxCEMemoryPoolReset(&cb->m_pool);
  return KxCESharedMemoryCBDataReset(cb, dataSize);
}

KX_ERROR_CODE KxCESharedMemoryCBInit(KxCESharedMemoryCB* cb, uint64_t size, uint64_t dataSize) {
  if (cb == NULL) {
    KX_TRACE_ERROR("KxCESharedMemoryCBInit: NULL pointer passed for block.");
    return KX_ERROR_NULL_POINTER;
  }
  /* Comes from whichever pool is selected now, which during KxCESharedMemoryInit is the global
     pool of the block. */
  void* memory = KxMallocO((size_t)size);
  if (memory == NULL) {
    KX_TRACE_ERROR("KxCESharedMemoryCBInit: Failed to allocate memory for pool.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  KxCEMemoryPoolInitEx(&cb->m_pool, memory, size);
  return KxCESharedMemoryCBDataReset(cb, dataSize);
}

/* Must run with the global pool selected. The first failure is returned at once; the pieces
   already carved stay in the block. */
KX_ERROR_CODE KxCESharedMemoryInitPools(KxCESharedMemory* block, uint32_t n, uint64_t dbSize, uint64_t rtuSize,
                                        uint64_t cdbSize, uint64_t maxHandle) {
  if (block == NULL) {
    KX_TRACE_ERROR("KxCESharedMemoryCBInit: NULL pointer passed for self.");
    return KX_ERROR_NULL_POINTER;
  }
  KX_ERROR_CODE rc;
  for (int set = 0; set < 4; ++set) {
    /* Each set gets room for n handles of maxHandle bytes, and its table of n 8-byte pointers is
       taken from that same room. */
    if ((rc = KxCESharedMemoryCBInit(&block->m_handles[set], (uint64_t)n * maxHandle, (uint64_t)n * 8)) != 0) {
      KX_TRACE_ERROR("KxCategorizationEngineSetMemoryEnvironment: Failed to allocate memory for handles set %d.", set);
      return rc;
    }
  }
  /* With n = 8 and maxHandle = 1048576 the sets take 33554432 bytes and cdbOverhead is 188 + 256 +
     128 = 572. */
  uint64_t handles = 4ull * n * maxHandle, cdbOverhead = 188ull + 32ull * n + 128ull;
  /* Without this check the unsigned subtractions below could wrap to enormous pool sizes. */
  if (dbSize <= handles || cdbSize <= cdbOverhead) return KX_ERROR_INVALID_PARAMETER;
  /* Two slots of each kind; they start with no data, so a search by data pointer finds nothing
     yet. */
  for (int slot = 0; slot < 2; ++slot) {
    if ((rc = KxCESharedMemoryCBInit(&block->m_database[slot], dbSize - handles, 0)) != 0) {
      KX_TRACE_ERROR("KxCategorizationEngineSetMemoryEnvironment: Failed to allocate memory for DB %d.", slot);
      return rc;
    }
    if ((rc = KxCESharedMemoryCBInit(&block->m_rtu[slot], rtuSize, 0)) != 0) {
      KX_TRACE_ERROR("KxCategorizationEngineSetMemoryEnvironment: Failed to allocate memory for RTU %d.", slot);
      return rc;
    }
    if ((rc = KxCESharedMemoryCBInit(&block->m_customDB[slot], cdbSize - cdbOverhead, 0)) != 0) {
      KX_TRACE_ERROR("KxCategorizationEngineSetMemoryEnvironment: Failed to allocate memory for Custom DB %d.", slot);
      return rc;
    }
  }
  return KX_ERROR_SUCCESS;
}

/* Shared and writer modes wipe and rebuild the block. Other modes attach to it as it stands, so a
   writer must have prepared it first. A second call fails until KxCESharedMemoryDestroy has run. */
KX_ERROR_CODE KxCESharedMemoryInit(KxMemoryEnvironmentMode mode, const KxCESharedModeParams* params) {
  if (atomic_load(&s_block) != NULL) {
    KX_TRACE_ERROR("KxCESharedMemoryInit: Shared memory is already initialized.");
    return KX_ERROR_ALREADY_SET;
  }
  if (params == NULL) {
    KX_TRACE_ERROR("KxCESharedMemoryInit: NULL pointer passed for params.");
    return KX_ERROR_NULL_POINTER;
  }
  if (params->m_data == NULL) {
    KX_TRACE_ERROR("KxCESharedMemoryInit: NULL pointer passed for data.");
    return KX_ERROR_NULL_POINTER;
  }
  KxCESharedMemory* block = (KxCESharedMemory*)params->m_data;
  if (mode == KX_MEM_SHARED || mode == KX_MEM_WRITER) {
    const uint64_t header = sizeof(KxCESharedMemory);
    memset(block, 0, header);
    /* The pool starts right behind the header. The size test comes first because the subtraction
       is unsigned. */
    KxCEMemoryPool* global =
        params->m_dataSize > header ? KxCEMemoryPoolInit((uint8_t*)block + header, params->m_dataSize - header) : NULL;
    if (global == NULL) {
      KX_TRACE_ERROR("KxCategorizationEngineSetMemoryEnvironment. Failed to initialize global memory pool.");
      return KX_ERROR_FAILED_ALLOCATION;
    }
    KxCEMemoryPoolSet(global);
    /* The header is paid for by the database share, so dbDataSize must be larger than it. */
    KX_ERROR_CODE rc = KxCESharedMemoryInitPools(block, params->m_numberOfHandles, params->m_dbDataSize - header,
                                                 params->m_rtuDataSize, params->m_cdbDataSize,
                                                 params->m_maxHandleSize);
    /* Deselected before the result is checked, so ordinary allocations do not land in the block
       after a failure. */
    KxCEMemoryPoolSet(NULL);
    if (rc != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxCESharedMemoryInit: Failed to initialize shared memory internal memory pools.");
      return rc;
    }
  }
  KxCEMemoryPoolSet(NULL);
  atomic_store(&s_block, block);
  return KX_ERROR_SUCCESS;
}

/* Only forgets the address. The memory belongs to whoever passed it in, and that owner releases it
   afterwards. */
void KxCESharedMemoryDestroy(void) { atomic_store(&s_block, NULL); }

/* Four sets are used in rotation, chosen by the version stored in the block. */
KxCESharedMemoryCB* KxCESharedMemoryGetCurrentHandlesControlBlock(void) {
  KxCESharedMemory* block = atomic_load(&s_block);
  if (block == NULL) {
    NOT_INITIALIZED("KxCESharedMemoryGetCurrentHandlesControlBlock");
    return NULL;
  }
  if (g_sharedMode == NULL || g_sharedMode->m_mode == KX_MEM_STANDALONE) return NULL;
  uint64_t v = block->m_version % 4;
  /* Only writer mode gets the set of the current version; the others get the one before it. Adding
     3 modulo 4 steps back by one, so 0 becomes 3. */
  if (g_sharedMode->m_mode != KX_MEM_WRITER) v = (v + 3) % 4;
  return &block->m_handles[v];
}

KX_ERROR_CODE KxCESharedMemoryCurrentHandlesControlBlockReset(void) {
  if (atomic_load(&s_block) == NULL) {
    NOT_INITIALIZED("KxCESharedMemoryCurrentHandlesControlBlockReset");
    return KX_ERROR_SHARED_MEMORY_NOT_INITIALIZED;
  }
  KxCESharedMemoryCB* cb = KxCESharedMemoryGetCurrentHandlesControlBlock();
  if (cb == NULL) {
    KX_TRACE_ERROR("KxCESharedMemoryCurrentHandlesControlBlockReset: Failed to get current handles control block.");
    return KX_ERROR_NULL_POINTER;
  }
  /* The lookup above returns null when g_sharedMode is null, so it can be read here. The table has
     one pointer per handle, as in KxCESharedMemoryInitPools. */
  return KxCESharedMemoryCBReset(cb, (uint64_t)g_sharedMode->m_maxHandles * sizeof(void*));
}

void KxCESharedMemoryHandlesVersionIncrement(void) {
  KxCESharedMemory* block = atomic_load(&s_block);
  if (block == NULL) {
    NOT_INITIALIZED("KxCESharedMemoryHandlesVersionIncrement");
    return;
  }
  if (g_sharedMode == NULL) return;
  if (g_sharedMode->m_mode == KX_MEM_SHARED || g_sharedMode->m_mode == KX_MEM_WRITER) {
    /* Advances the process's own counter and publishes it. Going from 4 to 5 moves a writer to set
       1 and readers to set 0, which the writer had just been using. */
    block->m_version = ++g_sharedMode->m_handlesVersion;
  } else if (g_sharedMode->m_mode == KX_MEM_READER) {
    g_sharedMode->m_handlesVersion = block->m_version;
  }
}

/* Without data it answers the current slot, and the mask keeps the index at 0 or 1. With data it
   answers the slot holding exactly that pointer, or null if neither does. */
static KxCESharedMemoryCB* SlotOf(KxCESharedMemoryCB slots[2], uint8_t current, void* data) {
  if (data == NULL) return &slots[current & 1];
  for (int i = 0; i < 2; ++i)
    if (slots[i].m_data == data) return &slots[i];
  return NULL;
}

KxCESharedMemoryCB* KxCESharedMemoryGetCurrentDatabaseControlBlock(void* data) {
  KxCESharedMemory* block = atomic_load(&s_block);
  if (block == NULL || g_sharedMode == NULL) {
    NOT_INITIALIZED("KxCESharedMemoryGetCurrentDatabaseControlBlock");
    return NULL;
  }
  return SlotOf(block->m_database, g_sharedMode->m_currentDBNdx, data);
}

KxCESharedMemoryCB* KxCESharedMemoryGetCurrentRTUControlBlock(void* data) {
  KxCESharedMemory* block = atomic_load(&s_block);
  if (block == NULL || g_sharedMode == NULL) {
    NOT_INITIALIZED("KxCESharedMemoryGetCurrentRTUControlBlock");
    return NULL;
  }
  return SlotOf(block->m_rtu, g_sharedMode->m_currentRTUNdx, data);
}

KxCESharedMemoryCB* KxCESharedMemoryGetCurrentCDBControlBlock(void* data) {
  KxCESharedMemory* block = atomic_load(&s_block);
  if (block == NULL || g_sharedMode == NULL) {
    NOT_INITIALIZED("KxCESharedMemoryGetCurrentCDBControlBlock");
    return NULL;
  }
  return SlotOf(block->m_customDB, g_sharedMode->m_currentCDBNdx, data);
}

/* Adds 7 and clears the low three bits: 1001 becomes 1008, while 1008 stays as it is. */
static uint64_t RoundUp8(uint64_t v) { return (v + 7u) & ~(uint64_t)7u; }

/* Mode 1 creates or resizes a file, mode 2 maps anonymous memory, and any other value opens an
   existing file without changing its size. Every failure releases what was acquired so far and
   answers null. */
KX_URLDB_API KxCESharedMemoryHandle* KxCESharedMemoryHandleInit(const char* name, uint64_t size, uint8_t allocate,
                                                               void* baseAddress) {
  if (name == NULL) {
    KX_TRACE_ERROR("KxCESharedMemoryHandleInit: NULL pointer passed for shared memory handle name.");
    return NULL;
  }
  KxCESharedMemoryHandle* h = (KxCESharedMemoryHandle*)KxCallocHeapO(1, sizeof *h);
  if (h == NULL) {
    KX_TRACE_ERROR("KxCESharedMemoryHandleInit: Failed to allocate memory for shared handle.");
    return NULL;
  }
  size = RoundUp8(size);
  if (baseAddress != NULL) baseAddress = (void*)(uintptr_t)RoundUp8((uintptr_t)baseAddress);
  /* Marks "no file", since 0 is a valid descriptor; the anonymous mode keeps this value. */
  h->m_handle = -1;
  int flags = MAP_SHARED;
  if (allocate == 1) {
    /* The block holds pointers every attached process follows: owner only. */
    h->m_handle = open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (h->m_handle < 0) {
      KX_TRACE_ERROR("KxCESharedMemoryHandleInit: Failed to open memory mapped file [%s].", name);
      KxFreeHeapO(h);
      return NULL;
    }
    /* A new file is empty, and touching mapped pages beyond its end would raise SIGBUS. An
       existing file keeps its contents up to the new size. */
    if (ftruncate(h->m_handle, (off_t)size) != 0) {
      KX_TRACE_ERROR("KxCESharedMemoryHandleInit: Failed to seek memory mapped file. Error [%d].", errno);
      close(h->m_handle);
      KxFreeHeapO(h);
      return NULL;
    }
  } else if (allocate == 2) {
    /* The name is not used here. The kernel chooses the address, and a child created by fork
       shares the memory. */
    flags |= MAP_ANONYMOUS | MAP_NORESERVE;
    baseAddress = NULL;
  } else {
    h->m_handle = open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (h->m_handle < 0) {
      KX_TRACE_ERROR("KxCESharedMemoryHandleInit: Failed to open memory mapped file. Error [%d].", errno);
      KxFreeHeapO(h);
      return NULL;
    }
  }
  /* Never replace a mapping that already sits at the address. */
  if (baseAddress != NULL) flags |= MAP_FIXED_NOREPLACE;
  void* p = mmap(baseAddress, (size_t)size, PROT_READ | PROT_WRITE, flags, h->m_handle, 0);
  /* A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may map
     elsewhere. Stored pointers would then be wrong, so this counts as failure. */
  if (p == MAP_FAILED || (baseAddress != NULL && p != baseAddress)) {
    KX_TRACE_ERROR("KxCESharedMemoryHandleInit: Failed to map memory mapped file at given address. Error [%d].",
                   errno);
    if (p != MAP_FAILED) munmap(p, (size_t)size);
    if (h->m_handle >= 0) close(h->m_handle);
    KxFreeHeapO(h);
    return NULL;
  }
  h->m_size = size;
  h->m_buffer = p;
  return h;
}

KX_URLDB_API int KxCESharedMemoryHandleFlush(KxCESharedMemoryHandle* h) {
  if (h == NULL || h->m_buffer == NULL) {
    KX_TRACE_ERROR("KxCESharedMemoryHandleFlush: NULL pointer passed for handle.");
    return KX_ERROR_NULL_POINTER;
  }
  if (h->m_handle < 0) return KX_ERROR_SUCCESS; /* anonymous memory has no file */
  /* Writes the changed pages to the file first; the fsync below then waits until the file itself
     has reached storage. */
  if (msync(h->m_buffer, (size_t)h->m_size, MS_SYNC) != 0) {
    KX_TRACE_ERROR("KxCESharedMemoryHandleFlush: Failed to sync memory mapped file. Error %d.", errno);
    return KX_ERROR_FLUSH_FILE;
  }
  if (fsync(h->m_handle) != 0) {
    KX_TRACE_ERROR("KxCESharedMemoryHandleFlush: Failed to flush memory mapped file. Error %d.", errno);
    return KX_ERROR_FLUSH_FILE;
  }
  return KX_ERROR_SUCCESS;
}

/* Everything pointing into the buffer dies here, so call KxCESharedMemoryDestroy first if the
   block was attached. */
KX_URLDB_API void KxCESharedMemoryHandleDestroy(KxCESharedMemoryHandle* h) {
  if (h == NULL) return;
  if (h->m_buffer) munmap(h->m_buffer, (size_t)h->m_size);
  if (h->m_handle > 0) close(h->m_handle);
  KxFreeHeapO(h);
}
