/* The page cache through which the database and host-index files are read.
 * Pages are keyed by (page offset, file identifier). A control block names
 * the file and pins at most one page; taking another releases the first.
 *
 * Standalone mode: bounded by a page limit; when every page is held a
 * request waits on the cache's condition until one is released; replacement
 * takes the page released longest ago. Pages are read from the file outside
 * the lock. Shared modes: no lock; one process fills the cache by Preload,
 * which then freezes it read-only (no loading, no counting), and readers of
 * every process read it without locks.
 *
 * A standalone cache whose typical limit holds the whole of the first file
 * it serves pins that file's pages as they are loaded: they leave the
 * replacement order (no counts, never freed before the cache), and later
 * requests for them are answered from a page table without the lock and
 * without writing anything another reader reads. Other pages keep the
 * bounded, least-recently-released behaviour; pinned pages count toward the
 * limit, but a request never waits for them.
 *
 * Pages come from the current memory pool of the calling thread. */
#ifndef KXFILEBUFFERMANAGER_H
#define KXFILEBUFFERMANAGER_H

#include "KxCEPrimitives.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxFileHandle_ KxFileHandle;
typedef struct KxCEStatCounter_ KxCEStatCounter;

typedef struct KxFileBuffer_ {
  uint32_t m_offset;
  uint32_t m_size;
  uint32_t m_capacity;
  uintptr_t m_id;
  uint16_t m_refCount;
  struct KxFileBuffer_* m_nextAvail;
  struct KxFileBuffer_* m_prevAvail;
  struct KxFileBuffer_* m_bucketNext;
  struct KxFileBuffer_* m_bucketPrev;
  uint8_t* m_buffer; /* m_capacity bytes behind the header */
  uint8_t m_onAvail; /* on the available list */
  uint8_t m_hashed;  /* in a bucket */
  uint8_t m_pinned;  /* in the published page table: never replaced (atomic) */
} KxFileBuffer;

struct KxFileBufferManager_ {
  uint32_t m_maxBuffers;
  uint32_t m_maxBuffersTypical;
  uint32_t m_maxBuffersForSwap;
  uint32_t m_numberOfBuffers;
  uint32_t m_bufferSize;
  uint32_t m_numberOfBuckets;
  KxFileBuffer** m_buffers; /* standalone: null until the first page */
  KxCECondition* m_condition; /* null outside standalone mode */
  KxFileBuffer* m_nextAvailBuf;
  KxFileBuffer* m_lastAvailBuf;
  uint8_t m_initialized;
  KxCEStatCounter* m_cacheHitCounter;
  uint8_t m_readOnly;
  /* Whole-file pinning (standalone): the first identifier entered is
   * followed; m_pageTable (m_filePages entries, each published with a
   * release store under the lock and read with acquire) maps page number to
   * pinned page. Freed with the cache. */
  uintptr_t m_fileId;
  uint32_t m_filePages;
  uint32_t m_pinnedPages;
  uint8_t m_fileIdSet;
  uint8_t m_fileLengthTried;
  KxFileBuffer** m_pageTable;
};

typedef struct KxFileBufferCB_ {
  KxFileBufferManager* m_manager;
  uintptr_t m_id;
  KxFileBuffer* m_buffer;
  KxFileHandle* m_file; /* null: only preloaded pages can be read */
} KxFileBufferCB;

/* value >= minimum: value; 0: the default; otherwise the minimum. */
uint32_t KxFileBufferManagerLimitCheck(uint32_t value, uint32_t minimum, uint32_t defaultValue);
/* Fills defaults and minimums; the buffer size is given in units (1 KiB for
 * a database cache, 4 KiB for a host-index cache) and becomes bytes. */
void KxFileBufferManagerLimitsCheck(KxFileBufferManagerParams* params, int database);
/* 1 for null, 85 for an inconsistent record. */
KX_ERROR_CODE KxFileBufferManagerValidateParams(const KxFileBufferManagerParams* params);

/* A file size other than 0 raises the limit to hold the whole file plus a
 * tenth. Null for invalid parameters or no memory. */
KxFileBufferManager* KxFileBufferManagerInit(const KxFileBufferManagerParams* params, uint32_t fileSize);
void KxFileBufferManagerDestroy(KxFileBufferManager* manager);
uint32_t KxFileBufferManagerGetNumOfBuckets(uint32_t pageLimit);

/* The page holding `offset`, pinned by `cb`; null on failure (then `cb`
 * holds nothing). May wait for a page in standalone mode. */
KxFileBuffer* KxFileBufferManagerGetBuffer(KxFileBufferCB* cb, uint32_t offset);
/* The byte at `offset` inside the pinned page, fetching the page if needed. */
uint8_t* KxFileBufferManagerGetBufferData(KxFileBufferCB* cb, uint32_t offset);
KX_ERROR_CODE KxFileBufferManagerAcquireBuffer(KxFileBufferCB* cb, KxFileBuffer* buffer);
void KxFileBufferManagerReleaseBuffer(KxFileBufferCB* cb, KxFileBuffer* buffer);
/* 0 done, 1 null block, 2 a page could not be had, or a file error. */
KX_ERROR_CODE KxFileBufferManagerPreload(KxFileBufferCB* cb, KxCEPreloadType type);
void KxFileBufferManagerBeginSwap(KxFileBufferManager* manager);
void KxFileBufferManagerEndSwap(KxFileBufferManager* manager);
void KxFileBufferManagerSetReadOnly(KxFileBufferManager* manager);
uint8_t KxFileBufferManagerIsReadOnly(const KxFileBufferManager* manager);
int KxFileBufferManagerRegisterStatisticsCounter(KxFileBufferManager* manager, KxCEStatCounter* counter,
                                                 uint32_t counterKind);
void KxFileBufferManagerUnRegisterStatisticsCounter(KxFileBufferManager* manager);
void KxFileBufferManagerSwitchBufferManager(KxFileBufferManager* oldManager, KxFileBufferManager* newManager);

/* Steps; the caller holds the cache's lock where one exists. */
KxFileBuffer* KxFileBufferManagerGetBufferByOffset(KxFileBufferCB* cb, uint32_t pageOffset);
KxFileBuffer* KxFileBufferManagerCreateNewBuffer(KxFileBufferCB* cb);
/* With null: waits until a page is available and unlinks the oldest. */
KxFileBuffer* KxFileBufferManagerGetBufferFromAvailable(KxFileBufferManager* manager, KxFileBuffer* buffer);
void KxFileBufferManagerAddBufferToAvailable(KxFileBufferManager* manager, KxFileBuffer* buffer);
void KxFileBufferManagerFreeAvailable(KxFileBufferManager* manager);
void KxFileBufferManagerInsertIntoHashtable(KxFileBufferCB* cb, uint32_t pageOffset, KxFileBuffer* buffer);
void KxFileBufferManagerRemoveFromHashtable(KxFileBufferManager* manager, KxFileBuffer* buffer);
KX_ERROR_CODE KxFileBufferManagerLoadBuffer(KxFileBufferCB* cb, uint32_t pageOffset, KxFileBuffer* buffer);

void KxFileBufferCBInit(KxFileBufferCB* cb, KxFileBufferManager* manager, uintptr_t id, KxFileHandle* file);
KxFileBufferManager* KxFileBufferCBRegister(KxFileBufferCB* cb);
void KxFileBufferCBDeregister(KxFileBufferCB* cb);
void KxFileBufferCBCloseFile(KxFileBufferCB* cb);
void KxFileBufferCBDestroy(KxFileBufferCB* cb);
void KxFileBufferCBDestroyFull(KxFileBufferCB* cb);

/* Capacity non-zero and a multiple of 1,024; null otherwise. */
KxFileBuffer* KxFileBufferInit(uint32_t capacity);
void KxFileBufferDestroy(KxFileBuffer* buffer);
int KxFileBufferContainsOffset(const KxFileBuffer* buffer, uint32_t offset);
uint8_t* KxFileBufferGetBuffer(KxFileBuffer* buffer);
uint32_t KxFileBufferGetSize(const KxFileBuffer* buffer);
uint32_t KxFileBufferGetOffset(const KxFileBuffer* buffer);

#ifdef __cplusplus
}
#endif

#endif
