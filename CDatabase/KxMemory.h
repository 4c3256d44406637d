/* The library's memory layer. Every block the library allocates passes
 * through here:
 *  - the memory pool: while the calling thread has a pool set (g_memoryPool,
 *    thread-local), the ordinary calls carve blocks from it and releases do
 *    nothing; the Heap variants never use the pool;
 *  - guard mode: 128 bytes of 0xAA (with the total size in the first 8) in
 *    front of each block and 128 bytes of 0xBB behind it; set it before the
 *    first allocation and leave it while blocks live;
 *  - the tracked family (suffix R): records live blocks per thread with the
 *    caller's file and line for a leak report on standard output.
 * All allocation calls answer null for a zero size or when memory is short. */
#ifndef KXMEMORY_H
#define KXMEMORY_H

#include <pthread.h>

#include "KxHashTable.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxCEMemoryPool_ {
  uint8_t* m_memory;
  uint64_t m_availSize;
  uint64_t m_totalSize;
} KxCEMemoryPool;

void* KxMallocO(size_t size);
void* KxMallocHeapO(size_t size);
void* KxCallocO(size_t count, size_t size);
void* KxCallocHeapO(size_t count, size_t size);
/* With a pool set: null, the block unchanged. */
void* KxReallocO(void* block, size_t size);
/* With a pool set: a new pool block holding min(old, new) bytes; the old
 * block is not released. */
void* KxReallocXO(void* block, size_t oldSize, size_t newSize);
void* KxReallocHeapXO(void* block, size_t oldSize, size_t newSize);
void KxFreeO(void* block);
void KxFreeHeapO(void* block);

void KxCEMemorySetDetectWrite(uint8_t flag);
uint8_t KxCEMemoryGetDetectWrite(void);
uint32_t KxMallocCount(void);
uint32_t KxCurrentMallocs(void);

/* A pool record at the start of `region`; null when size <= 24. */
KxCEMemoryPool* KxCEMemoryPoolInit(void* region, uint64_t size);
KxCEMemoryPool* KxCEMemoryPoolInitEx(KxCEMemoryPool* pool, void* memory, uint64_t size);
/* Makes `pool` (or the heap, null) current for the calling thread; answers
 * the previous one. */
KxCEMemoryPool* KxCEMemoryPoolSet(KxCEMemoryPool* pool);
void KxCEMemoryPoolReset(KxCEMemoryPool* pool);
uint64_t KxCEGetMemoryPoolTotalSize(void);
uint64_t KxCEGetMemoryPoolAvailSize(void);

void* KxMallocR(size_t size, const char* file, size_t line);
void* KxMallocHeapR(size_t size, const char* file, size_t line);
void* KxCallocR(size_t count, size_t size, const char* file, size_t line);
void* KxCallocHeapR(size_t count, size_t size, const char* file, size_t line);
void* KxReallocR(void* block, size_t size, const char* file, size_t line);
void* KxReallocXR(void* block, size_t oldSize, size_t newSize, const char* file, size_t line);
void* KxReallocHeapXR(void* block, size_t oldSize, size_t newSize, const char* file, size_t line);
void KxFreeR(void* block, const char* file, size_t line);
void KxFreeHeapR(void* block, const char* file, size_t line);

typedef struct _MemData {
  void* m_ptr;
  size_t m_size;
  size_t m_line;
  size_t m_freeLine;
  size_t m_thisSize;
  size_t m_alloc;
  char m_file[];
} MemData_t;

typedef struct KxMemThreadInfo_ {
  pthread_t m_id;
  KxHashTable* m_allocated;
  KxHashTable* m_removed;
} KxMemThreadInfo;

/* The calling thread's tracking slot (claimed on first use). */
KxMemThreadInfo* GetMemThreadInfo(void);
void HTInsert(void* block, size_t size, const char* file, size_t line);
void HTRemove(void* block, const char* file, size_t line);
void HTPrint(KxHashTable* table);
void HTPrintAll(void);
void HTDestroyAll(void);

#ifdef __cplusplus
}
#endif

#endif
