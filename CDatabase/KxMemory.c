/*
 * Serves allocations from the C heap or from the calling thread's pool, optionally between guard
 * areas, and can keep a record of live blocks. The plain calls look at g_memoryPool on each call,
 * so a block must be released under the same choice of pool or heap that it was made with. The
 * tracked calls wrap the plain ones and keep their records in per-thread hash tables, all under
 * one lock. The guard flag is shared by all threads, while the pool is not.
 */
#include "KxMemory.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "KxTestHooks.h"
#include "KxUtilities.h"

/* A front guard of 128 bytes, a multiple of malloc's usual alignment, leaves the caller's address
   as well aligned as the block itself. */
enum { kGuard = 128, kGuardTotal = 256, kThreadSlots = 100 };
static const uint64_t kTableBuckets = 900011;

uint8_t g_memoryWriteCheck = 0;

static size_t GuardExtra(void) { return g_memoryWriteCheck ? kGuardTotal : 0; }

/* Writes both guard areas of a block holding n caller bytes; answers the
 * caller's address. */
static void* GuardWrap(uint8_t* block, size_t n) {
  /* Lets callers pass on a failed allocation without testing it first. */
  if (block == NULL) return NULL;
  if (!g_memoryWriteCheck) return block;
  /* For 10 caller bytes the stored total is 266. It fills the first 8 bytes of the front guard,
     and 0xAA fills the other 120. */
  uint64_t total = (uint64_t)n + kGuardTotal;
  memcpy(block, &total, sizeof total);
  memset(block + sizeof total, 0xAA, kGuard - sizeof total);
  memset(block + kGuard + n, 0xBB, kGuard);
  return block + kGuard;
}

/* Relies on the flag being as it was when the block was made; otherwise free or realloc would get
   an address 128 bytes off. */
static void* BlockStart(void* block) { return g_memoryWriteCheck ? (uint8_t*)block - kGuard : block; }

/* Bump allocation of n caller bytes (plus guards) from the calling thread's pool. */
static uint8_t* PoolTake(size_t padded) {
  /* Rounding to 8 keeps later blocks aligned: 1 byte takes 8, and 10 bytes take 16. The caller has
     already checked that a pool is set. */
  uint64_t rounded = ((uint64_t)padded + 7u) & ~(uint64_t)7u;
  /* Tested before the pool moves, so a refused request leaves it unchanged and a smaller one can
     still succeed. */
  if (rounded > g_memoryPool->m_availSize) return NULL;
  uint8_t* p = g_memoryPool->m_memory;
  g_memoryPool->m_memory += rounded;
  g_memoryPool->m_availSize -= rounded;
  return p;
}

static int MulOverflows(size_t a, size_t b, size_t* out) { return __builtin_mul_overflow(a, b, out); }

static void* HeapMalloc(size_t size) {
  /* The upper limit keeps size plus 256 guard bytes from wrapping. The test hook comes last, so it
     is asked only about requests that passed the size checks. */
  if (size == 0 || size > SIZE_MAX - kGuardTotal || KxTestAllocationShouldFail()) return NULL;
  return GuardWrap((uint8_t*)malloc(size + GuardExtra()), size);
}

static void* HeapCalloc(size_t count, size_t size) {
  size_t total;
  if (size == 0 || MulOverflows(count, size, &total) || total > SIZE_MAX - kGuardTotal ||
      KxTestAllocationShouldFail())
    return NULL;
  if (!g_memoryWriteCheck) return calloc(count, size);
  uint8_t* caller = (uint8_t*)GuardWrap((uint8_t*)malloc(total + kGuardTotal), total);
  /* Clears just the caller's bytes, because the guards on both sides are already written. */
  if (caller != NULL) memset(caller, 0, total);
  return caller;
}

static void* HeapRealloc(void* block, size_t size) {
  /* A zero size is turned away before realloc sees it, since realloc may free the block in that
     case. */
  if (size == 0 || size > SIZE_MAX - kGuardTotal || KxTestAllocationShouldFail()) return NULL;
  void* start = block ? BlockStart(block) : NULL;
  /* The caller's bytes keep their offset of 128, so realloc carries them over and only the guards
     need rewriting. Growing from 10 to 20 puts the new rear guard at byte 20, while bytes 10 to 19
     still hold 0xBB from the old one. */
  return GuardWrap((uint8_t*)realloc(start, size + GuardExtra()), size);
}

void* KxMallocO(size_t size) {
  if (g_memoryPool == NULL) return HeapMalloc(size);
  if (size == 0 || size > SIZE_MAX - kGuardTotal || KxTestAllocationShouldFail()) return NULL;
  /* Guards count against the pool: in guard mode a request for 10 bytes takes 272, which is 266
     rounded up. */
  return GuardWrap(PoolTake(size + GuardExtra()), size);
}

void* KxMallocHeapO(size_t size) { return HeapMalloc(size); }

void* KxCallocO(size_t count, size_t size) {
  if (g_memoryPool == NULL) return HeapCalloc(count, size);
  size_t total;
  if (size == 0 || MulOverflows(count, size, &total) || total > SIZE_MAX - kGuardTotal ||
      KxTestAllocationShouldFail())
    return NULL;
  size_t padded = total + GuardExtra();
  uint8_t* block = PoolTake(padded);
  if (block == NULL) return NULL;
  /* Pool memory may hold old data after a reset, so it is cleared here. This must come before
     GuardWrap, or it would wipe the guards. */
  memset(block, 0, (padded + 7u) & ~(size_t)7u);
  return GuardWrap(block, total);
}

void* KxCallocHeapO(size_t count, size_t size) { return HeapCalloc(count, size); }

void* KxReallocO(void* block, size_t size) {
  /* A move within the pool needs the old length, which this call is not given; KxReallocXO is. */
  if (g_memoryPool != NULL) return NULL;
  return HeapRealloc(block, size);
}

void* KxReallocXO(void* block, size_t oldSize, size_t newSize) {
  if (g_memoryPool == NULL) return HeapRealloc(block, newSize);
  /* Even a shrink takes fresh pool space: going from 100 bytes to 10 uses another 16 without
     guards. */
  void* fresh = KxMallocO(newSize);
  if (fresh == NULL) return NULL;
  if (oldSize != 0 && block != NULL) memcpy(fresh, block, oldSize < newSize ? oldSize : newSize);
  return fresh;
}

void* KxReallocHeapXO(void* block, size_t oldSize, size_t newSize) {
  (void)oldSize;
  return HeapRealloc(block, newSize);
}

/* Heap blocks are freed whatever pool is current: per-process records (file
 * handles, file pointers) are made and dropped during pooled loads. */
void KxFreeHeapO(void* block) {
  /* In guard mode BlockStart would turn null into an address that free cannot take. */
  if (block == NULL) return;
  free(BlockStart(block));
}

void KxFreeO(void* block) {
  /* A heap block released here while a pool is set stays allocated; KxFreeHeapO releases it in
     either case. */
  if (g_memoryPool == NULL) KxFreeHeapO(block);
}

void KxCEMemorySetDetectWrite(uint8_t flag) { g_memoryWriteCheck = flag ? 1 : 0; }
uint8_t KxCEMemoryGetDetectWrite(void) { return g_memoryWriteCheck; }
uint32_t KxMallocCount(void) { return 0; }
uint32_t KxCurrentMallocs(void) { return 0; }

/* ---- tracked family ---- */

static KxMemThreadInfo g_tables[kThreadSlots];
static uint8_t g_tablesInitialized;
/* Guards claiming slots and the search through other threads' tables. */
static pthread_mutex_t g_tablesLock = PTHREAD_MUTEX_INITIALIZER;

/* Hashes the bytes of the address itself, not the memory it points to, which may be uninitialised. */
static uint64_t tableHash(const void* key) { return KxStringHash(&key, sizeof key); }

static int tableCompare(const void* stored, const void* searched) {
  uintptr_t a = (uintptr_t)stored, b = (uintptr_t)searched;
  return a < b ? -1 : (a > b ? 1 : 0);
}

/* Callers hold g_tablesLock. */
static KxMemThreadInfo* SlotLocked(void) {
  pthread_t self = pthread_self();
  if (!g_tablesInitialized) {
    memset(g_tables, 0, sizeof g_tables);
    g_tablesInitialized = 1;
  }
  /* Once every slot is taken, further threads share the last one. */
  KxMemThreadInfo* slot = &g_tables[kThreadSlots - 1];
  for (int i = 0; i < kThreadSlots; ++i) {
    if (g_tables[i].m_id != 0 && pthread_equal(g_tables[i].m_id, self)) {
      slot = &g_tables[i];
      break;
    }
    /* Slots fill from the front, so the first zero id ends the search and is claimed. Other loops
       over g_tables stop there for the same reason. */
    if (g_tables[i].m_id == 0) {
      g_tables[i].m_id = self;
      g_tables[i].m_allocated = KxHashTableCreate(kTableBuckets, tableHash, tableCompare);
      g_tables[i].m_removed = KxHashTableCreate(kTableBuckets, tableHash, tableCompare);
      slot = &g_tables[i];
      break;
    }
  }
  return slot;
}

/* The lock covers only finding the slot; reading its tables afterwards is not protected. */
KxMemThreadInfo* GetMemThreadInfo(void) {
  pthread_mutex_lock(&g_tablesLock);
  KxMemThreadInfo* slot = SlotLocked();
  pthread_mutex_unlock(&g_tablesLock);
  return slot;
}

void HTInsert(void* block, size_t size, const char* file, size_t line) {
  if (block == NULL) return;
  if (file == NULL) file = "";
  /* One lock for all tables: another thread's release may search ours. */
  pthread_mutex_lock(&g_tablesLock);
  /* GetMemThreadInfo would take the lock a second time and could deadlock. */
  KxMemThreadInfo* info = SlotLocked();
  /* The 64 covers the fixed fields, 48 bytes with 8-byte pointers and sizes, plus the terminator
     of the name. */
  size_t thisSize = strlen(file) + 64;
  MemData_t* record = (MemData_t*)KxHashTableInsert(info->m_allocated, block, NULL, thisSize);
  /* Without room for a record the block is still usable, just untracked. */
  if (record == NULL) {
    pthread_mutex_unlock(&g_tablesLock);
    return;
  }
  record->m_ptr = block;
  record->m_size = size;
  record->m_line = line;
  record->m_thisSize = thisSize;
  record->m_alloc = (size_t)info->m_allocated->m_numberOfInserts;
  memcpy(record->m_file, file, strlen(file) + 1);
  pthread_mutex_unlock(&g_tablesLock);
}

void HTRemove(void* block, const char* file, size_t line) {
  if (block == NULL) return;
  pthread_mutex_lock(&g_tablesLock);
  KxMemThreadInfo* info = SlotLocked();
  MemData_t* record = (MemData_t*)KxHashTableFind(info->m_allocated, block);
  if (record != NULL) {
    /* The record is copied to the removed table before its entry goes, so that it can keep the
       line of the release. */
    MemData_t* copy = (MemData_t*)KxHashTableInsert(info->m_removed, block, record, record->m_thisSize);
    if (copy != NULL) copy->m_freeLine = line;
    KxHashTableRemove(info->m_allocated, block);
    pthread_mutex_unlock(&g_tablesLock);
    return;
  }
  KxMemThreadInfo* owner = NULL;
  /* The block may come from another thread, so the other tables are searched as well. A record
     found there is dropped without a copy in a removed table. */
  for (int i = 0; i < kThreadSlots && g_tables[i].m_id != 0; ++i) {
    if (&g_tables[i] != info && KxHashTableFind(g_tables[i].m_allocated, block) != NULL) {
      owner = &g_tables[i];
      break;
    }
  }
  if (g_memoryPool != NULL && (uintptr_t)block >= (uintptr_t)g_memoryPool) {
    pthread_mutex_unlock(&g_tablesLock);
    return;
  }
  if (owner == NULL) {
    printf("Thread id %08X. Failed to find hash table entry for %p deallocated from %s:%u in any thread\n",
           KxGetThreadID(), block, file ? file : "", (unsigned)line);
  } else {
    KxHashTableRemove(owner->m_allocated, block);
  }
  pthread_mutex_unlock(&g_tablesLock);
}

void* KxMallocR(size_t size, const char* file, size_t line) {
  void* p = KxMallocO(size);
  /* Pool blocks are not released one by one, so records of them would look like leaks. */
  if (g_memoryPool == NULL) HTInsert(p, size, file, line);
  return p;
}

void* KxMallocHeapR(size_t size, const char* file, size_t line) {
  void* p = KxMallocHeapO(size);
  HTInsert(p, size, file, line);
  return p;
}

void* KxCallocR(size_t count, size_t size, const char* file, size_t line) {
  void* p = KxCallocO(count, size);
  /* The product can wrap only where KxCallocO has already answered null, and HTInsert ignores
     null. */
  if (g_memoryPool == NULL) HTInsert(p, count * size, file, line);
  return p;
}

void* KxCallocHeapR(size_t count, size_t size, const char* file, size_t line) {
  void* p = KxCallocHeapO(count, size);
  HTInsert(p, count * size, file, line);
  return p;
}

void* KxReallocR(void* block, size_t size, const char* file, size_t line) {
  void* p = KxReallocO(block, size);
  /* A failed resize leaves the old block live. */
  if (block != NULL && p != NULL) HTRemove(block, file, line);
  /* Comes after the removal because realloc may answer the same address, which is the key of both
     records. */
  HTInsert(p, size, file, line);
  return p;
}

void* KxReallocXR(void* block, size_t oldSize, size_t newSize, const char* file, size_t line) {
  int heap = g_memoryPool == NULL;
  void* p = KxReallocXO(block, oldSize, newSize);
  if (heap) {
    if (block != NULL && p != NULL) HTRemove(block, file, line);
    HTInsert(p, newSize, file, line);
  }
  return p;
}

void* KxReallocHeapXR(void* block, size_t oldSize, size_t newSize, const char* file, size_t line) {
  void* p = KxReallocHeapXO(block, oldSize, newSize);
  if (block != NULL && p != NULL) HTRemove(block, file, line);
  HTInsert(p, newSize, file, line);
  return p;
}

void KxFreeR(void* block, const char* file, size_t line) {
  /* The record goes before the block does: once freed, the address may be handed to another
     thread, which would record it anew. */
  if (g_memoryPool == NULL) HTRemove(block, file, line);
  KxFreeO(block);
}

void KxFreeHeapR(void* block, const char* file, size_t line) {
  HTRemove(block, file, line);
  KxFreeHeapO(block);
}

void HTPrint(KxHashTable* table) {
  uint64_t items = KxHashTableGetNumberOfItems(table);
  if (items == 0) {
    printf("**** NO MEMORY LEAKS ****\n");
  } else {
    if (items > 20) printf("%lu memory blocks still allocated; the first 20:\n", (unsigned long)items);
    /* Prints at most 20 blocks, though the count above gives them all. */
    for (uint64_t i = 0; i < items && i < 20; ++i) {
      MemData_t* r = (MemData_t*)KxHashTableGetNdex(table, i);
      if (r == NULL) break;
      printf("%05lu**** Found ptr %p %u [%s:%u] Size %u AllocID %u\n", (unsigned long)r->m_alloc, r->m_ptr,
             (unsigned)r->m_size, r->m_file, (unsigned)r->m_line, (unsigned)r->m_size, (unsigned)r->m_alloc);
    }
  }
  printf("Statistics\n\tAllocs :\t%u\n\tDeallocs :\t%u\n", (unsigned)(table ? table->m_numberOfInserts : 0),
         (unsigned)(table ? table->m_numberOfRemoval : 0));
}

void HTPrintAll(void) {
  pthread_mutex_lock(&g_tablesLock);
  for (int i = 0; i < kThreadSlots && g_tables[i].m_id != 0; ++i) {
    printf("Checking memory allocations for thread id %08X\n", (unsigned)(uintptr_t)g_tables[i].m_id);
    HTPrint(g_tables[i].m_allocated);
  }
  pthread_mutex_unlock(&g_tablesLock);
  /* Called after unlocking because it takes the same lock. The report therefore also ends with the
     tables destroyed. */
  HTDestroyAll();
}

void HTDestroyAll(void) {
  pthread_mutex_lock(&g_tablesLock);
  for (int i = 0; i < kThreadSlots && g_tables[i].m_id != 0; ++i) {
    KxHashTableDestroy(g_tables[i].m_allocated);
    KxHashTableDestroy(g_tables[i].m_removed);
    g_tables[i].m_allocated = g_tables[i].m_removed = NULL;
  }
  pthread_mutex_unlock(&g_tablesLock);
}

void KxTestResetMemoryTracking(void) {
  /* Destroying comes first, since the memset below would lose the table pointers. Clearing the ids
     then lets each thread claim a slot with new tables; HTDestroyAll alone leaves the ids in place
     with null tables. */
  HTDestroyAll();
  pthread_mutex_lock(&g_tablesLock);
  memset(g_tables, 0, sizeof g_tables);
  pthread_mutex_unlock(&g_tablesLock);
}
