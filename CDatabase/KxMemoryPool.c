/*
 * Keeps the calling thread's current pool and the record of its free space; a pool owns no memory,
 * so the region must outlive its blocks.
 */
#include <string.h>

#include "KxMemory.h"

KX_URLDB_API _Thread_local KxCEMemoryPool* g_memoryPool = NULL;

KxCEMemoryPool* KxCEMemoryPoolInit(void* region, uint64_t size) {
  if (region == NULL || size <= sizeof(KxCEMemoryPool)) return NULL;
  KxCEMemoryPool* pool = (KxCEMemoryPool*)region;
  pool->m_memory = (uint8_t*)region + sizeof(KxCEMemoryPool);
  pool->m_availSize = pool->m_totalSize = size - sizeof(KxCEMemoryPool);
  return pool;
}

KxCEMemoryPool* KxCEMemoryPoolInitEx(KxCEMemoryPool* pool, void* memory, uint64_t size) {
  if (pool == NULL) return NULL;
  pool->m_memory = (uint8_t*)memory;
  pool->m_availSize = pool->m_totalSize = size;
  return pool;
}

KxCEMemoryPool* KxCEMemoryPoolSet(KxCEMemoryPool* pool) {
  KxCEMemoryPool* previous = g_memoryPool;
  g_memoryPool = pool;
  return previous;
}

void KxCEMemoryPoolReset(KxCEMemoryPool* pool) {
  if (pool == NULL) return;
  /* Total minus available is what was handed out: with 1000 and 992 the pointer moves back 8
     bytes. Blocks handed out earlier will be overwritten by later ones. */
  pool->m_memory -= pool->m_totalSize - pool->m_availSize;
  pool->m_availSize = pool->m_totalSize;
}

uint64_t KxCEGetMemoryPoolTotalSize(void) { return g_memoryPool ? g_memoryPool->m_totalSize : 0; }
uint64_t KxCEGetMemoryPoolAvailSize(void) { return g_memoryPool ? g_memoryPool->m_availSize : 0; }
