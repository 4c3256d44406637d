/*
 * Carves small allocations out of larger chunks, with no way to free a single one. Both pools keep
 * their own record inside their first chunk, so clearing must reserve that space again and
 * destroying must not touch the pool once that chunk is gone. In an indexed chunk a table of
 * record pointers grows up from the header while the records grow down from the end. Lookup, swap
 * and heap sort work on the table slots only, so record addresses stay fixed.
 */
#include "KxPool.h"

#include "KxMemory.h"
#include "KxTrace.h"

/* Rounds up to a multiple of 4, so 5 gives 8. Above UINT32_MAX - 3 the addition would wrap to 0,
   so the callers bound n first. */
static uint32_t Align4(uint32_t n) { return (n + 3u) & ~3u; }

/* ---- simple pool ---- */

KxPoolChunk* KxPoolCreateChunk(uint32_t size, KxPoolChunk* next) {
  if (size < c_poolChunkSize) return NULL;
  KxPoolChunk* chunk = (KxPoolChunk*)KxMallocO(size);
  if (chunk == NULL) {
    KX_TRACE_ERROR("KxPoolCreateChunk: Failed to allocate a chunk of memory of size %u.", size);
    return NULL;
  }
  chunk->m_next = next;
  chunk->m_memory = (uint8_t*)chunk + c_poolChunkSize;
  chunk->m_availSize = size - c_poolChunkSize;
  return chunk;
}

/* Does no check of its own: the caller must know that size fits, or m_availSize would wrap to a
   huge value. */
void* KxChunkAlloc(KxPoolChunk* chunk, uint32_t size) {
  void* p = chunk->m_memory;
  chunk->m_memory += size;
  chunk->m_availSize -= size;
  return p;
}

KxPool* KxPoolInit(uint32_t chunkSize, uint32_t maxChunks) {
  if (chunkSize == 0 || maxChunks == 0) return NULL;
  /* The minimum of 48 is the chunk header plus the pool record, so the record taken below fits
     exactly and leaves no room. */
  if (chunkSize < c_poolMinSize) chunkSize = c_poolMinSize;
  if (chunkSize > UINT32_MAX - 3) return NULL;
  chunkSize = Align4(chunkSize);
  KxPoolChunk* first = KxPoolCreateChunk(chunkSize, NULL);
  if (first == NULL) {
    KX_TRACE_ERROR("KxPoolInit: Failed to initialize a pool");
    return NULL;
  }
  KxPool* pool = (KxPool*)KxChunkAlloc(first, c_poolSize);
  pool->m_maxChunks = maxChunks;
  pool->m_chunkSize = chunkSize;
  pool->m_chunkCount = 1;
  pool->m_chunks = first;
  return pool;
}

void* KxPoolAlloc(KxPool* pool, uint32_t size) {
  if (pool == NULL) {
    KX_TRACE_ERROR("KxPoolAlloc: Null pointer passed for pool.");
    return NULL;
  }
  if (size > UINT32_MAX - 3) return NULL;
  uint32_t aligned = Align4(size);
  /* Even a fresh chunk loses 24 bytes to its header. With chunks of 48, a request for 25 rounds to
     28, exceeds the 24 available and is refused here, before KxChunkAlloc could overrun. */
  if (aligned > pool->m_chunkSize - c_poolChunkSize) {
    if (aligned > pool->m_chunkSize)
      KX_TRACE_ERROR("KxPoolAlloc: Failed to allocate a chunk of memory of size %u", size);
    return NULL;
  }
  /* First fit, from the newest chunk to the oldest, so space left in older chunks still serves
     small requests. */
  for (KxPoolChunk* c = pool->m_chunks; c != NULL; c = c->m_next)
    if (c->m_availSize >= aligned) return KxChunkAlloc(c, aligned);
  if (pool->m_chunkCount >= pool->m_maxChunks) return NULL;
  KxPoolChunk* chunk = KxPoolCreateChunk(pool->m_chunkSize, pool->m_chunks);
  if (chunk == NULL) return NULL;
  pool->m_chunks = chunk;
  pool->m_chunkCount++;
  return KxChunkAlloc(chunk, aligned);
}

/* Keeps every chunk and only rewinds it. Reserving c_poolSize again in the oldest chunk writes
   nothing there, so the pool's fields survive. */
void KxPoolClear(KxPool* pool) {
  if (pool == NULL) return;
  for (KxPoolChunk* c = pool->m_chunks; c != NULL; c = c->m_next) {
    c->m_memory = (uint8_t*)c + c_poolChunkSize;
    c->m_availSize = pool->m_chunkSize - c_poolChunkSize;
    if (c->m_next == NULL) KxChunkAlloc(c, c_poolSize); /* the oldest keeps the pool record */
  }
}

void KxPoolDestroy(KxPool* pool) {
  if (pool == NULL) return;
  KxPoolChunk* c = pool->m_chunks;
  while (c != NULL) {
    /* The link is read before the chunk is freed. The pool record lies in the last chunk of the
       list, so it goes last. */
    KxPoolChunk* next = c->m_next;
    KxFreeO(c);
    c = next;
  }
}

/* ---- indexed pool ---- */

/* Empties a chunk; `reserve` bytes behind the header stay taken. */
static void ChunkReset(KxIndexedPoolChunk* chunk, uint32_t reserve) {
  chunk->m_count = 0;
  chunk->m_index = (void**)((uint8_t*)chunk + c_indexedPoolChunkSize + reserve);
  /* Slot m_count holds the low end of the records, which for an empty chunk is the chunk's end.
     The 8 bytes taken off below pay for this slot: a 200-byte chunk has 152 bytes of room, or 104
     behind the pool record. */
  chunk->m_index[0] = (uint8_t*)chunk + chunk->m_size;
  chunk->m_avail = chunk->m_size - c_indexedPoolChunkSize - 8 - reserve;
}

KxIndexedPoolChunk* KxIndexedPoolChunkCreate(uint32_t size, KxIndexedPoolChunk* previous) {
  if (size < c_indexedPoolChunkSize + 8) return NULL;
  size &= ~3u;
  KxIndexedPoolChunk* chunk = (KxIndexedPoolChunk*)KxMallocO(size);
  if (chunk == NULL) {
    KX_TRACE_ERROR("KxIndexedPoolChunk: Failed to allocate a chunk of memory of size %u", size);
    return NULL;
  }
  chunk->m_next = NULL;
  chunk->m_previous = previous;
  chunk->m_inUse = 1;
  chunk->m_size = size;
  chunk->m_id = previous ? (uint16_t)(previous->m_id + 1) : 0;
  /* Overwrites the link of previous, so previous must be the last chunk of the chain. */
  if (previous) previous->m_next = chunk;
  ChunkReset(chunk, 0);
  return chunk;
}

/* The caller must have checked the room. The record goes just below the low end, its address
   replaces that slot, and the next slot repeats it as the new low end. Because of this copy,
   swapping record slots does not disturb later allocations. A 12-byte record costs 20 bytes with
   its slot. */
void* KxIndexedPoolChunkAlloc(KxIndexedPoolChunk* chunk, uint32_t size) {
  if (chunk == NULL) {
    KX_TRACE_ERROR("KxIndexedPoolChunkAlloc: Null pointer passed for pChunk.");
    return NULL;
  }
  uint32_t aligned = Align4(size);
  uint8_t* record = (uint8_t*)chunk->m_index[chunk->m_count] - aligned;
  chunk->m_index[chunk->m_count] = record;
  chunk->m_count++;
  chunk->m_index[chunk->m_count] = record;
  chunk->m_avail -= aligned + 8;
  return record;
}

KxIndexedPool* KxIndexedPoolInit(uint32_t chunkSize, uint32_t maxChunks) {
  if (chunkSize == 0 || maxChunks == 0) return NULL;
  if (chunkSize < c_indexedPoolMinSize) chunkSize = c_indexedPoolMinSize;
  if (chunkSize > UINT32_MAX - 3) return NULL;
  chunkSize = Align4(chunkSize);
  KxIndexedPoolChunk* first = KxIndexedPoolChunkCreate(chunkSize, NULL);
  if (first == NULL) {
    KX_TRACE_ERROR("KxIndexedPoolInit: Failed to initialize an indexed pool");
    return NULL;
  }
  KxIndexedPool* pool = (KxIndexedPool*)((uint8_t*)first + c_indexedPoolChunkSize);
  /* Moves the index table behind the pool record; created without a reserve, it began exactly
     where the record lies. */
  ChunkReset(first, c_indexedPoolSize);
  pool->m_maxChunks = maxChunks;
  pool->m_chunkSize = chunkSize;
  pool->m_chunkCount = 1;
  pool->m_maxIndex = 0;
  pool->m_chunks = pool->m_chunksRev = first;
  pool->m_chunksAvail = NULL;
  pool->m_compareFunc = NULL;
  return pool;
}

void* KxIndexedPoolAlloc(KxIndexedPool* pool, uint32_t size, uint32_t* index) {
  if (pool == NULL) return NULL;
  /* Clamping keeps Align4 from wrapping, and the 64-bit sum holds the 8 slot bytes; the room check
     below then refuses such sizes. */
  uint64_t need = (uint64_t)Align4(size > UINT32_MAX - 3 ? UINT32_MAX - 3 : size) + 8;
  uint64_t newSize = pool->m_chunkSize;
  /* A fresh chunk's room is its size less the header and the low-water slot;
   * the need must fit that room, not merely the size. */
  for (int i = 0; i < 100 && need >= newSize - 48 && newSize <= UINT32_MAX; ++i) {
    /* For chunks of 96 and a size of 300 the need is 308, so 96 doubles to 192 and then 384, whose
       336 bytes suffice. */
    newSize *= 2;
    KxTraceDebug("KxIndexedPoolAlloc: Increasing pool chunk size to  %u", (unsigned)newSize);
  }
  if (need >= newSize - 48 || newSize > (UINT32_MAX & ~3u)) {
    KX_TRACE_ERROR("KxIndexedPoolAlloc: Failed to allocate a chunk of memory of size %u", size);
    return NULL;
  }
  void* record = NULL;
  for (KxIndexedPoolChunk* c = pool->m_chunks; c != NULL && record == NULL; c = c->m_previous)
    if (c->m_avail > need) record = KxIndexedPoolChunkAlloc(c, size);
  /* After a clear, the emptied chunks are taken up again in chain order. A request that needs an
     enlarged chunk passes them by. */
  while (record == NULL && newSize == pool->m_chunkSize && pool->m_chunksAvail != NULL) {
    KxIndexedPoolChunk* c = pool->m_chunksAvail;
    pool->m_chunksAvail = c->m_next;
    if (c->m_inUse) continue; /* a chunk appended behind the waiting ones */
    c->m_inUse = 1;
    pool->m_chunks = c;
    if (c->m_avail > need) record = KxIndexedPoolChunkAlloc(c, size);
  }
  if (record == NULL) {
    if (pool->m_chunkCount >= pool->m_maxChunks) return NULL;
    /* m_chunks may have waiting chunks behind it, so the true tail is sought; linking anywhere
       else would cut those off. */
    KxIndexedPoolChunk* last = pool->m_chunksRev;
    while (last->m_next != NULL) last = last->m_next;
    KxIndexedPoolChunk* c = KxIndexedPoolChunkCreate((uint32_t)newSize, last);
    if (c == NULL) return NULL;
    pool->m_chunks = c;
    pool->m_chunkCount++;
    record = KxIndexedPoolChunkAlloc(c, size);
  }
  if (index != NULL) *index = pool->m_maxIndex;
  pool->m_maxIndex++;
  return record;
}

void** KxIndexedPoolIndexAt(KxIndexedPool* pool, uint32_t position) {
  if (pool == NULL) {
    KX_TRACE_ERROR("KxIndexedPoolIndexAt: Null pointer passed for pPool.");
    return NULL;
  }
  if (position >= pool->m_maxIndex) {
    KX_TRACE_ERROR("KxIndexedPoolIndexAt: Memory block index out of bounds");
    return NULL;
  }
  for (KxIndexedPoolChunk* c = pool->m_chunksRev; c != NULL; c = c->m_next) {
    /* With 5 records in the first chunk, position 7 becomes slot 2 of the second. */
    if (position < c->m_count) return &c->m_index[position];
    position -= c->m_count;
  }
  return NULL;
}

void* KxIndexedPoolAt(KxIndexedPool* pool, uint32_t position) {
  void** slot = KxIndexedPoolIndexAt(pool, position);
  return slot ? *slot : NULL;
}

void KxIndexedPoolSwap(KxIndexedPool* pool, uint32_t i, uint32_t j) {
  void** a = KxIndexedPoolIndexAt(pool, i);
  void** b = KxIndexedPoolIndexAt(pool, j);
  if (a == NULL || b == NULL) return;
  void* t = *a;
  *a = *b;
  *b = t;
}

int KxIndexedPoolCompareRecords(KxIndexedPool* pool, uint32_t i, uint32_t j) {
  if (i == j) return 0;
  void* a = KxIndexedPoolAt(pool, i);
  void* b = KxIndexedPoolAt(pool, j);
  if (a == b) return 0;
  if (a == NULL) return -1;
  if (b == NULL) return 1;
  if (pool->m_compareFunc == NULL) return 0;
  return pool->m_compareFunc(a, b);
}

/* Restores a max-heap below root; end is the last valid position, inclusive. The child position is
   64-bit so that doubling cannot wrap. */
void KxIndexedPoolSiftDown(KxIndexedPool* pool, uint32_t root, uint32_t end) {
  uint64_t child = 2ull * root + 1;
  while (child <= end) {
    uint32_t candidate = (uint32_t)child;
    if (child + 1 <= end && KxIndexedPoolCompareRecords(pool, (uint32_t)child, (uint32_t)child + 1) < 0)
      candidate = (uint32_t)child + 1;
    if (KxIndexedPoolCompareRecords(pool, root, candidate) >= 0) return;
    KxIndexedPoolSwap(pool, root, candidate);
    root = candidate;
    child = 2ull * root + 1;
  }
}

void KxIndexedPoolHeapify(KxIndexedPool* pool, uint32_t count) {
  if (count < 2) return;
  /* Starts at the last parent, 27 for 57 records, and needs a signed counter to step below 0 and
     stop. */
  for (int64_t start = (int64_t)count / 2 - 1; start >= 0; --start)
    KxIndexedPoolSiftDown(pool, (uint32_t)start, count - 1);
}

void KxIndexedPoolHeapSort(KxIndexedPool* pool, KxIndexedPoolCompare compare) {
  if (pool == NULL || pool->m_maxIndex == 0) return;
  uint32_t n = pool->m_maxIndex;
  pool->m_compareFunc = compare;
  KxIndexedPoolHeapify(pool, n);
  /* Each round moves the largest remaining record to the end and repairs the shorter heap, giving
     ascending order. Equal records may change their relative order. */
  for (uint32_t end = n - 1; end >= 1; --end) {
    KxIndexedPoolSwap(pool, end, 0);
    KxIndexedPoolSiftDown(pool, 0, end - 1);
  }
  pool->m_compareFunc = NULL;
}

void KxIndexedPoolClear(KxIndexedPool* pool) {
  if (pool == NULL) return;
  for (KxIndexedPoolChunk* c = pool->m_chunksRev; c != NULL; c = c->m_next) {
    ChunkReset(c, c == pool->m_chunksRev ? c_indexedPoolSize : 0);
    c->m_inUse = 0;
  }
  pool->m_maxIndex = 0;
  /* With no current chunk, the next allocation must draw from the waiting list, starting at the
     first chunk. */
  pool->m_chunks = NULL;
  pool->m_chunksAvail = pool->m_chunksRev;
}

void KxIndexedPoolDestroy(KxIndexedPool* pool) {
  if (pool == NULL) return;
  KxIndexedPoolChunk* c = pool->m_chunksRev; /* holds the pool record */
  while (c != NULL) {
    KxIndexedPoolChunk* next = c->m_next;
    KxFreeO(c);
    c = next;
  }
}

uint32_t KxIndexedPoolIndexSize(const KxIndexedPool* pool) { return pool ? pool->m_maxIndex : 0; }
uint32_t KxIndexedPoolGetMaxChunk(const KxIndexedPool* pool) { return pool ? pool->m_maxChunks : 0; }
/* The limit can only be raised; a lower or equal value is ignored. */
void KxIndexedPoolSetMaxChunk(KxIndexedPool* pool, uint32_t maxChunks) {
  if (pool != NULL && maxChunks > pool->m_maxChunks) pool->m_maxChunks = maxChunks;
}
uint64_t KxIndexedPoolGetUsedMemory(const KxIndexedPool* pool) {
  return pool ? (uint64_t)pool->m_chunkSize * pool->m_chunkCount : 0;
}
