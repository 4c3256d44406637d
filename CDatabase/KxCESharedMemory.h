/* The caller's shared-memory block: a 328-byte header of control blocks
 * (four sets of shared lookup handles, two generation slots each of the
 * database, the real-time update and the custom database), then a global
 * pool the slots' pools are carved from. Every pointer in the block is
 * absolute: all processes map it at one base address. Only the SHARED or
 * WRITER process writes it. */
#ifndef KXCESHAREDMEMORY_H
#define KXCESHAREDMEMORY_H

#include "KxMemory.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxCESharedMemoryCB_ {
  void* m_data;
  KxCEMemoryPool m_pool;
} KxCESharedMemoryCB;

typedef struct KxCESharedMemory_ {
  uint64_t m_version;
  KxCESharedMemoryCB m_handles[4];
  KxCESharedMemoryCB m_database[2];
  KxCESharedMemoryCB m_rtu[2];
  KxCESharedMemoryCB m_customDB[2];
} KxCESharedMemory;

typedef struct KxCESharedModeParams_ {
  KxMemoryEnvironmentMode m_mode;
  void* m_data;
  uint32_t m_numberOfHandles;
  uint64_t m_dataSize;
  uint64_t m_dbDataSize;
  uint64_t m_rtuDataSize;
  uint64_t m_cdbDataSize;
  uint64_t m_maxHandleSize;
} KxCESharedModeParams;

KX_ERROR_CODE KxCESharedMemoryInit(KxMemoryEnvironmentMode mode, const KxCESharedModeParams* params);
void KxCESharedMemoryDestroy(void);
/* The block, or null before KxCESharedMemoryInit. */
KxCESharedMemory* KxCESharedMemoryGet(void);
KX_ERROR_CODE KxCESharedMemoryInitPools(KxCESharedMemory* block, uint32_t handlesPerSet, uint64_t dbSize,
                                        uint64_t rtuSize, uint64_t cdbSize, uint64_t maxHandleSize);
KX_ERROR_CODE KxCESharedMemoryCBInit(KxCESharedMemoryCB* cb, uint64_t size, uint64_t dataSize);
KX_ERROR_CODE KxCESharedMemoryCBDataReset(KxCESharedMemoryCB* cb, uint64_t dataSize);
KX_ERROR_CODE KxCESharedMemoryCBReset(KxCESharedMemoryCB* cb, uint64_t dataSize);
KxCESharedMemoryCB* KxCESharedMemoryGetCurrentHandlesControlBlock(void);
KX_ERROR_CODE KxCESharedMemoryCurrentHandlesControlBlockReset(void);
void KxCESharedMemoryHandlesVersionIncrement(void);
KxCESharedMemoryCB* KxCESharedMemoryGetCurrentDatabaseControlBlock(void* data);
KxCESharedMemoryCB* KxCESharedMemoryGetCurrentRTUControlBlock(void* data);
KxCESharedMemoryCB* KxCESharedMemoryGetCurrentCDBControlBlock(void* data);

#ifdef __cplusplus
}
#endif

#endif
