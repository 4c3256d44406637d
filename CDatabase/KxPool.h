/* Chunked allocators of the index builders. The simple pool hands out bump
 * allocations; the indexed pool also gives every record a logical position
 * (chain order, then allocation order within a chunk) so records can be
 * swapped and heap-sorted without moving. Records of one size keep their
 * allocation order. Chunks come from the memory layer; failures are traced.
 * Not locked: a pool belongs to one user. */
#ifndef KXPOOL_H
#define KXPOOL_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  c_poolChunkSize = 24,
  c_poolSize = 24,
  c_poolMinSize = 48,
  c_indexedPoolChunkSize = 40,
  c_indexedPoolSize = 48,
  c_indexedPoolMinSize = 96
};

typedef struct KxPoolChunk_ {
  struct KxPoolChunk_* m_next;
  uint8_t* m_memory;
  uint32_t m_availSize;
} KxPoolChunk;

typedef struct KxPool_ {
  uint32_t m_maxChunks;
  uint32_t m_chunkSize;
  uint32_t m_chunkCount;
  KxPoolChunk* m_chunks;
} KxPool;

typedef struct KxIndexedPoolChunk_ {
  struct KxIndexedPoolChunk_* m_next;
  struct KxIndexedPoolChunk_* m_previous;
  uint32_t m_count;
  uint16_t m_id;
  uint16_t m_inUse;
  uint32_t m_avail;
  uint32_t m_size; /* bytes of the chunk (a multiple of 4); needed by Clear */
  void** m_index;
} KxIndexedPoolChunk;

typedef int (*KxIndexedPoolCompare)(const void* a, const void* b);

typedef struct KxIndexedPool_ {
  uint32_t m_maxChunks;
  uint32_t m_chunkSize;
  uint32_t m_chunkCount;
  uint32_t m_maxIndex;
  KxIndexedPoolChunk* m_chunks;
  KxIndexedPoolChunk* m_chunksRev;
  KxIndexedPoolChunk* m_chunksAvail;
  KxIndexedPoolCompare m_compareFunc;
} KxIndexedPool;

KxPool* KxPoolInit(uint32_t chunkSize, uint32_t maxChunks);
KxPoolChunk* KxPoolCreateChunk(uint32_t size, KxPoolChunk* next);
void* KxPoolAlloc(KxPool* pool, uint32_t size);
void* KxChunkAlloc(KxPoolChunk* chunk, uint32_t size);
void KxPoolClear(KxPool* pool);
void KxPoolDestroy(KxPool* pool);

KxIndexedPool* KxIndexedPoolInit(uint32_t chunkSize, uint32_t maxChunks);
KxIndexedPoolChunk* KxIndexedPoolChunkCreate(uint32_t size, KxIndexedPoolChunk* previous);
void* KxIndexedPoolChunkAlloc(KxIndexedPoolChunk* chunk, uint32_t size);
void* KxIndexedPoolAlloc(KxIndexedPool* pool, uint32_t size, uint32_t* index);
void** KxIndexedPoolIndexAt(KxIndexedPool* pool, uint32_t position);
void* KxIndexedPoolAt(KxIndexedPool* pool, uint32_t position);
void KxIndexedPoolSwap(KxIndexedPool* pool, uint32_t i, uint32_t j);
int KxIndexedPoolCompareRecords(KxIndexedPool* pool, uint32_t i, uint32_t j);
void KxIndexedPoolSiftDown(KxIndexedPool* pool, uint32_t root, uint32_t end);
void KxIndexedPoolHeapify(KxIndexedPool* pool, uint32_t count);
void KxIndexedPoolHeapSort(KxIndexedPool* pool, KxIndexedPoolCompare compare);
void KxIndexedPoolClear(KxIndexedPool* pool);
void KxIndexedPoolDestroy(KxIndexedPool* pool);
uint32_t KxIndexedPoolIndexSize(const KxIndexedPool* pool);
uint32_t KxIndexedPoolGetMaxChunk(const KxIndexedPool* pool);
void KxIndexedPoolSetMaxChunk(KxIndexedPool* pool, uint32_t maxChunks);
uint64_t KxIndexedPoolGetUsedMemory(const KxIndexedPool* pool);

#ifdef __cplusplus
}
#endif

#endif
