/*
 * Caches file pages for readers that each hold one page at a time through a KxFileBufferCB. A
 * request tries the table of pinned pages, then the buckets keyed by page offset and file id; on a
 * miss it loads a new page or reuses the one released longest ago. Reference counts keep pages in
 * use off the available list that supplies replacements. In standalone mode one condition guards
 * counts, list and buckets and wakes waiters; the other modes take no lock here, and the shared
 * and writer modes freeze the cache after a successful preload.
 */
#include "KxFileBufferManager.h"

#include <stdio.h>

#include "KxCEStatistics.h"
#include "KxCategorizationEngine.h"
#include "KxFileHandle.h"
#include "KxMemory.h"
#include "KxTrace.h"

/* Zero means "not set" and takes the default, while a value that is too small is raised to the
   minimum. With minimum 1000 and default 200000, 0 gives 200000, 10 gives 1000 and 5000 stays. */
uint32_t KxFileBufferManagerLimitCheck(uint32_t value, uint32_t minimum, uint32_t defaultValue) {
  if (value >= minimum) return value;
  return value == 0 ? defaultValue : minimum;
}

/* Call this once per parameter set: m_bufferSize comes in as a number of 1024-byte or 4096-byte
   units and leaves as bytes, so a second call would multiply it again. With database set, 4
   becomes 4096. */
void KxFileBufferManagerLimitsCheck(KxFileBufferManagerParams* params, int database) {
  if (params == NULL) return;
  if (database) {
    params->m_maxBuffers = KxFileBufferManagerLimitCheck(params->m_maxBuffers, 2, 100000);
    params->m_bufferSize = KxFileBufferManagerLimitCheck(params->m_bufferSize, 1, 1) * 1024u;
    params->m_maxBuffersForSwap = KxFileBufferManagerLimitCheck(params->m_maxBuffersForSwap, 1, 10000);
  } else {
    params->m_maxBuffers = KxFileBufferManagerLimitCheck(params->m_maxBuffers, 1000, 200000);
    params->m_bufferSize = KxFileBufferManagerLimitCheck(params->m_bufferSize, 1, 1) * 4096u;
    params->m_maxBuffersForSwap = KxFileBufferManagerLimitCheck(params->m_maxBuffersForSwap, 500, 10000);
  }
}

KX_ERROR_CODE KxFileBufferManagerValidateParams(const KxFileBufferManagerParams* params) {
  if (params == NULL) {
    KX_TRACE_ERROR("KxFileBufferManagerValidateParams: NULL value passed for params");
    return KX_ERROR_NULL_POINTER;
  }
  if (params->m_maxBuffers == 0) {
    KX_TRACE_ERROR("KxFileBufferManagerValidateParams: Invalid maximum number of buffers: %u", params->m_maxBuffers);
    return KX_ERROR_INVALID_PARAMETER;
  }
  if (params->m_bufferSize == 0) {
    KX_TRACE_ERROR("KxFileBufferManagerValidateParams: Buffer size cannot be 0");
    return KX_ERROR_INVALID_PARAMETER;
  }
  /* KxFileBufferInit refuses such a capacity too, so no page could ever be created with it. */
  if (params->m_bufferSize % 1024 != 0) {
    KX_TRACE_ERROR("KxFileBufferManagerValidateParams: Buffer size should be divisible by 1024: %u",
                   params->m_bufferSize);
    return KX_ERROR_INVALID_PARAMETER;
  }
  if (params->m_maxBuffersForSwap == 0) {
    KX_TRACE_ERROR("KxFileBufferManagerValidateParams: Invalid maximum number of buffers for swap: %u",
                   params->m_maxBuffersForSwap);
    return KX_ERROR_INVALID_PARAMETER;
  }
  /* The limits check treats each field alone, so this can fail on its defaults: 5000 buffers with
     the swap limit left at 0 gives 5000 against 10000. A caller with a small cache has to set
     both. */
  if (params->m_maxBuffers < params->m_maxBuffersForSwap) {
    KX_TRACE_ERROR(
        "KxFileBufferManagerValidateParams: Maximum number of buffers: %u is less than maximum number of buffers "
        "for swap: %u",
        params->m_maxBuffers, params->m_maxBuffersForSwap);
    return KX_ERROR_INVALID_PARAMETER;
  }
  return KX_ERROR_SUCCESS;
}

/* ---- page cache ---- */

static const uint32_t kBucketPrimes[] = {65537u,  131071u,  262147u,  524287u, 750019u,
                                         1000003u, 1250003u, 1500007u, 1750009u};

static KxMemoryEnvironmentMode Mode(void) { return g_sharedMode != NULL ? g_sharedMode->m_mode : KX_MEM_STANDALONE; }

/* Only a standalone manager has a condition; in the other modes Lock, Unlock and Signal do
   nothing. The mutex has to be recursive, because KxFileBufferManagerReleaseBuffer locks again
   when called under the lock. */
static void Lock(KxFileBufferManager* m) {
  if (m->m_condition != NULL) KxCEConditionLock(m->m_condition);
}
static void Unlock(KxFileBufferManager* m) {
  if (m->m_condition != NULL) KxCEConditionUnlock(m->m_condition);
}
static void Signal(KxFileBufferManager* m) {
  if (m->m_condition != NULL) KxCEConditionSignal(m->m_condition);
}

/* The acquire load pairs with the release store in PinLoaded, so the flag can be read without the
   lock. */
static int Pinned(const KxFileBuffer* b) { return b != NULL && __atomic_load_n(&b->m_pinned, __ATOMIC_ACQUIRE); }
static KxFileBuffer** PageTable(const KxFileBufferManager* m) {
  return __atomic_load_n(&m->m_pageTable, __ATOMIC_ACQUIRE);
}
/* At the limit only while some page can be replaced: a waiter waits for
 * counted holds, never for pinned pages. */
static int AtLimit(const KxFileBufferManager* m) {
  /* With a limit of 100 and 100 pages, 40 of them pinned, 60 can still be replaced and the cache
     counts as full. With all 100 pinned, waiting would never end, so the cache may grow past its
     limit. */
  return m->m_numberOfBuffers >= m->m_maxBuffers && m->m_numberOfBuffers > m->m_pinnedPages;
}

/* Takes the first table entry strictly above the limit, so buckets average less than one page
   each: 100000 gives 131071 and 200000 gives 262147. Limits beyond the table get the fixed last
   value. */
uint32_t KxFileBufferManagerGetNumOfBuckets(uint32_t pageLimit) {
  for (size_t i = 0; i < sizeof kBucketPrimes / sizeof kBucketPrimes[0]; ++i)
    if (kBucketPrimes[i] > pageLimit) return kBucketPrimes[i];
  return 2000003u;
}

/* The bucket array; under the lock once the cache is in use. */
static int MakeBuckets(KxFileBufferManager* m) {
  /* On failure m_buffers stays NULL, so in standalone mode the next new page tries the allocation
     again. */
  m->m_buffers = (KxFileBuffer**)KxCallocO(m->m_numberOfBuckets, sizeof(KxFileBuffer*));
  if (m->m_buffers != NULL) return 1;
  KX_TRACE_ERROR("KxFileBufferManagerInit: KxCalloc failed to allocate m_pBuffers.");
  return 0;
}

KxFileBufferManager* KxFileBufferManagerInit(const KxFileBufferManagerParams* params, uint32_t fileSize) {
  if (KxFileBufferManagerValidateParams(params) != KX_ERROR_SUCCESS) return NULL;
  uint32_t limit = params->m_maxBuffers;
  /* A known file size can raise the limit to its full pages plus a tenth, but never lowers it. For
     1 GiB in 4096-byte pages that is 262144 + 26214 = 288358, which replaces a limit of 200000. */
  if (fileSize != 0) {
    uint64_t n = fileSize / params->m_bufferSize;
    uint64_t whole = n + n / 10;
    if (whole > limit) limit = whole > UINT32_MAX ? UINT32_MAX : (uint32_t)whole;
  }
  /* The list ends, page table, counter and flags are not set below; they rely on KxCallocO
     returning zeroed memory. */
  KxFileBufferManager* m = (KxFileBufferManager*)KxCallocO(1, sizeof *m);
  if (m == NULL) {
    KX_TRACE_ERROR("KxFileBufferManagerInit: KxCalloc failed to allocate KxFileBufferManager object.");
    return NULL;
  }
  if (Mode() == KX_MEM_STANDALONE && (m->m_condition = KxCEConditionInit()) == NULL) {
    KX_TRACE_ERROR("KxFileBufferManagerInit: Failed to create m_pBuffersCondition.");
    KxFreeO(m);
    return NULL;
  }
  m->m_numberOfBuckets = KxFileBufferManagerGetNumOfBuckets(limit);
  /* Standalone, the buckets (512 KiB at least) come with the first page: a
   * cache not read through (an update only checked, then dropped) costs
   * none. The shared modes make them here, in the shared pool. */
  if (Mode() != KX_MEM_STANDALONE && !MakeBuckets(m)) {
    if (m->m_condition != NULL) KxCEConditionDestroy(m->m_condition);
    KxFreeO(m);
    return NULL;
  }
  /* m_maxBuffers is the limit in force and drops during a swap; m_maxBuffersTypical keeps the
     normal one so that it can be restored. */
  m->m_maxBuffers = m->m_maxBuffersTypical = limit;
  m->m_maxBuffersForSwap = params->m_maxBuffersForSwap;
  m->m_bufferSize = params->m_bufferSize;
  m->m_initialized = 1;
  return m;
}

/* No request may be running and no block may use its page afterwards: pages are freed whatever
   their count, and a page still being loaded is in neither the list nor a bucket, so it would not
   be found. */
void KxFileBufferManagerDestroy(KxFileBufferManager* m) {
  if (m == NULL) return;
  Lock(m);
  /* Pages whose load failed are available but in no bucket. */
  for (KxFileBuffer *b = m->m_nextAvailBuf, *next; b != NULL; b = next) {
    next = b->m_nextAvail;
    /* Hashed pages are left for the bucket walk below; freeing them here as well would free them
       twice. */
    if (!b->m_hashed) KxFileBufferDestroy(b);
  }
  for (uint32_t i = 0; m->m_buffers != NULL && i < m->m_numberOfBuckets; ++i) {
    KxFileBuffer* b = m->m_buffers[i];
    while (b != NULL) {
      KxFileBuffer* next = b->m_bucketNext;
      KxFileBufferDestroy(b);
      b = next;
    }
  }
  KxFreeO(m->m_buffers);
  m->m_buffers = NULL;
  KxFreeO(m->m_pageTable);
  m->m_pageTable = NULL;
  m->m_maxBuffers = m->m_maxBuffersTypical = m->m_maxBuffersForSwap = m->m_numberOfBuffers = 0;
  m->m_nextAvailBuf = m->m_lastAvailBuf = NULL;
  /* The condition can be destroyed only after Unlock has let go of it, and m is freed last because
     Unlock still reads it. */
  KxCECondition* c = m->m_condition;
  Unlock(m);
  if (c != NULL) KxCEConditionDestroy(c);
  KxFreeO(m);
}

static void Unlink(KxFileBufferManager* m, KxFileBuffer* b) {
  /* Makes the call harmless for a page in use, so callers need not know whether the page is
     listed. */
  if (!b->m_onAvail) return;
  if (b->m_prevAvail != NULL) b->m_prevAvail->m_nextAvail = b->m_nextAvail;
  else m->m_nextAvailBuf = b->m_nextAvail;
  if (b->m_nextAvail != NULL) b->m_nextAvail->m_prevAvail = b->m_prevAvail;
  else m->m_lastAvailBuf = b->m_prevAvail;
  b->m_nextAvail = b->m_prevAvail = NULL;
  b->m_onAvail = 0;
}

/* Takes the given page off the list, or with NULL the head, which was released longest ago. Call
   it under exactly one hold of the lock, since the wait must free the mutex for the thread that
   will release a page. */
KxFileBuffer* KxFileBufferManagerGetBufferFromAvailable(KxFileBufferManager* m, KxFileBuffer* b) {
  if (b == NULL) {
    /* The list is tested again after each wake, because another thread may have taken the page
       first. */
    while (m->m_nextAvailBuf == NULL) {
      if (m->m_condition == NULL) return NULL; /* nobody can release a page here */
      KxCEConditionWait(m->m_condition);
    }
    b = m->m_nextAvailBuf;
  }
  Unlink(m, b);
  return b;
}

void KxFileBufferManagerAddBufferToAvailable(KxFileBufferManager* m, KxFileBuffer* b) {
  if (m->m_readOnly || b->m_onAvail || Pinned(b)) return;
  /* Appending at the tail while replacements come from the head makes the cache drop the least
     recently released page. The page stays in its bucket, so a later request can still find it
     without a read. */
  b->m_prevAvail = m->m_lastAvailBuf;
  b->m_nextAvail = NULL;
  if (m->m_lastAvailBuf != NULL) m->m_lastAvailBuf->m_nextAvail = b;
  else m->m_nextAvailBuf = b;
  m->m_lastAvailBuf = b;
  b->m_onAvail = 1;
  Signal(m);
}

/* Shrinks the cache to m_maxBuffers from the oldest released page on. Pages in use or pinned are
   not on the list, so the count may stay above the limit. The caller holds the lock. */
void KxFileBufferManagerFreeAvailable(KxFileBufferManager* m) {
  while (m->m_numberOfBuffers > m->m_maxBuffers && m->m_nextAvailBuf != NULL) {
    KxFileBuffer* b = KxFileBufferManagerGetBufferFromAvailable(m, m->m_nextAvailBuf);
    KxFileBufferManagerRemoveFromHashtable(m, b);
    KxFileBufferDestroy(b);
    --m->m_numberOfBuffers;
  }
  if (m->m_nextAvailBuf != NULL) Signal(m);
}

void KxFileBufferManagerInsertIntoHashtable(KxFileBufferCB* cb, uint32_t pageOffset, KxFileBuffer* b) {
  KxFileBufferManager* m = cb->m_manager;
  /* The id is part of the key because pages of several files share the buckets. The sum is taken
     in 64 bits so that a high offset does not wrap: offset 8192 with id 5 gives 8197 modulo the
     bucket count. The page's own m_offset and m_id must match these arguments, as removal computes
     the bucket from them. */
  uint32_t bucket = (uint32_t)((pageOffset + (uint64_t)cb->m_id) % m->m_numberOfBuckets);
  b->m_bucketPrev = NULL;
  b->m_bucketNext = m->m_buffers[bucket];
  if (b->m_bucketNext != NULL) b->m_bucketNext->m_bucketPrev = b;
  m->m_buffers[bucket] = b;
  b->m_hashed = 1;
}

void KxFileBufferManagerRemoveFromHashtable(KxFileBufferManager* m, KxFileBuffer* b) {
  if (b->m_hashed) {
    uint32_t bucket = (uint32_t)((b->m_offset + (uint64_t)b->m_id) % m->m_numberOfBuckets);
    if (b->m_bucketPrev != NULL) b->m_bucketPrev->m_bucketNext = b->m_bucketNext;
    else m->m_buffers[bucket] = b->m_bucketNext;
    if (b->m_bucketNext != NULL) b->m_bucketNext->m_bucketPrev = b->m_bucketPrev;
  }
  b->m_bucketNext = b->m_bucketPrev = NULL;
  b->m_hashed = 0;
  /* Cleared only now, since the bucket was computed from these fields. With size 0 the page
     contains no offset until it is loaded again. */
  b->m_offset = b->m_size = 0;
  b->m_id = 0;
}

/* Moves the block to page b, giving back the page it held. Asking for the same page again adds no
   count, so one release is enough. The caller holds the lock, which guards m_refCount. */
KX_ERROR_CODE KxFileBufferManagerAcquireBuffer(KxFileBufferCB* cb, KxFileBuffer* b) {
  if (cb->m_buffer == b) return KX_ERROR_SUCCESS;
  if (cb->m_buffer != NULL) KxFileBufferManagerReleaseBuffer(cb, cb->m_buffer);
  if (!cb->m_manager->m_readOnly && !Pinned(b)) ++b->m_refCount;
  cb->m_buffer = b;
  return KX_ERROR_SUCCESS;
}

void KxFileBufferManagerReleaseBuffer(KxFileBufferCB* cb, KxFileBuffer* b) {
  /* Pinned pages are not counted on release and never become available, so dropping the pointer is
     all there is to do and no lock is needed. */
  if (Pinned(b)) {
    cb->m_buffer = NULL;
    return;
  }
  KxFileBufferManager* m = cb->m_manager;
  Lock(m);
  cb->m_buffer = NULL;
  /* Only the last user puts the page on the available list, where a waiter may pick it up. */
  if (!m->m_readOnly && b != NULL && b->m_refCount > 0 && --b->m_refCount == 0)
    KxFileBufferManagerAddBufferToAvailable(m, b);
  Unlock(m);
}

KxFileBuffer* KxFileBufferManagerGetBufferByOffset(KxFileBufferCB* cb, uint32_t pageOffset) {
  KxFileBufferManager* m = cb->m_manager;
  /* In standalone mode the buckets do not exist before the first page is created. */
  if (m->m_buffers == NULL) return NULL;
  uint32_t bucket = (uint32_t)((pageOffset + (uint64_t)cb->m_id) % m->m_numberOfBuckets);
  for (KxFileBuffer* b = m->m_buffers[bucket]; b != NULL; b = b->m_bucketNext) {
    if (b->m_offset != pageOffset || b->m_id != cb->m_id) continue;
    /* A page without users is on the available list; it has to leave it before it is handed out,
       or another thread could replace its contents while this block reads them. */
    if (!m->m_readOnly) KxFileBufferManagerGetBufferFromAvailable(m, b);
    KxFileBufferManagerAcquireBuffer(cb, b);
    return b;
  }
  return NULL;
}

/* Answers NULL both at the limit and when memory runs out; KxFileBufferManagerGetBuffer tests
   AtLimit again to tell the two apart. The new page enters no bucket yet, so no other thread can
   find it before it is loaded. */
KxFileBuffer* KxFileBufferManagerCreateNewBuffer(KxFileBufferCB* cb) {
  KxFileBufferManager* m = cb->m_manager;
  if (AtLimit(m)) return NULL;
  if (m->m_buffers == NULL && !MakeBuckets(m)) return NULL;
  KxFileBuffer* b = KxFileBufferInit(m->m_bufferSize);
  if (b == NULL) {
    KX_TRACE_ERROR("KxFileBufferManagerCreateNewBuffer: Failed to initialize KxFileBuffer.");
    return NULL;
  }
  ++m->m_numberOfBuffers;
  KxFileBufferManagerAcquireBuffer(cb, b);
  return b;
}

KX_ERROR_CODE KxFileBufferManagerLoadBuffer(KxFileBufferCB* cb, uint32_t pageOffset, KxFileBuffer* b) {
  KxFileHandle* f = cb->m_file;
  if (f == NULL || f->m_filePtr == NULL) {
    KX_TRACE_ERROR("KxFileBufferManagerLoadBuffer: File seek failed.");
    return KX_ERROR_FILE_NOT_OPEN;
  }
  /* Seek and read are two calls that share the handle's position, and KxFileBufferManagerGetBuffer
     holds no lock here, so blocks that load at the same time need separate handles. */
  KX_ERROR_CODE rc = f->m_vt.m_Seek(f->m_filePtr, pageOffset, SEEK_SET);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxFileBufferManagerLoadBuffer: File seek failed.");
    return rc;
  }
  int n = f->m_vt.m_Read(f->m_filePtr, KX_FILE_CURRENT_POSITION, b->m_buffer, b->m_capacity);
  if (n < 0) {
    KX_TRACE_ERROR("KxFileBufferManagerLoadBuffer: File read failed.");
    return KX_ERROR_READ_FILE;
  }
  /* The last page is usually shorter than its capacity: in a file of 10000 bytes with 4096-byte
     pages, the page at 8192 gets 1808. Past the end the size is 0, which is not an error. */
  b->m_size = (uint32_t)n;
  b->m_offset = pageOffset;
  /* Offset and id are set only on success, and must be in place before the page is entered in a
     bucket. */
  b->m_id = cb->m_id;
  return KX_ERROR_SUCCESS;
}

static void Tick(KxFileBufferManager* m, int hit) {
  if (m->m_cacheHitCounter != NULL) KxCEStatCounterTick_2(m->m_cacheHitCounter, (int8_t)hit);
}

/* Under the lock, after a page is entered. When the cache's typical limit
 * holds the whole of the first file it serves, each page of that file is
 * pinned as it arrives: it can never be needed for replacement. */
static void PinLoaded(KxFileBufferManager* m, KxFileBufferCB* cb, KxFileBuffer* b) {
  /* Without a condition the manager is not in standalone mode, and pinning is not used there. */
  if (m->m_condition == NULL || m->m_readOnly || b->m_size == 0) return;
  if (!m->m_fileIdSet) {
    m->m_fileIdSet = 1;
    m->m_fileId = cb->m_id;
  }
  if (cb->m_id != m->m_fileId) return;
  /* The length is asked for once. If that fails, the file is too large or the table cannot be
     allocated, this cache never pins a page. */
  if (!m->m_fileLengthTried) {
    m->m_fileLengthTried = 1;
    uint32_t length = 0;
    if (cb->m_file != NULL && cb->m_file->m_filePtr != NULL &&
        KxFileHandleGetFileLength(cb->m_file, &length) == KX_ERROR_SUCCESS) {
      /* The remainder counts as one more page: 10000 bytes in 4096-byte pages give 2 + 1 = 3. */
      uint32_t pages = length / m->m_bufferSize + (length % m->m_bufferSize != 0);
      KxFileBuffer** table =
          pages > 0 && pages <= m->m_maxBuffersTypical ? (KxFileBuffer**)KxCallocO(pages, sizeof *table) : NULL;
      if (table != NULL) {
        /* The page count is stored before the table is published, so a reader that sees the table
           without the lock also sees its length. */
        m->m_filePages = pages;
        __atomic_store_n(&m->m_pageTable, table, __ATOMIC_RELEASE);
      }
    }
  }
  KxFileBuffer** table = PageTable(m);
  uint32_t page = b->m_offset / m->m_bufferSize;
  /* Two threads can miss on the same page at once and each load a copy. Only the first copy is
     pinned; the other stays an ordinary, replaceable page. */
  if (table == NULL || page >= m->m_filePages || __atomic_load_n(&table[page], __ATOMIC_RELAXED) != NULL) return;
  Unlink(m, b);
  /* The flag is set before the page appears in the table. A reader that finds it there adds no
     count, so its release must already see the page as pinned. */
  __atomic_store_n(&b->m_pinned, 1, __ATOMIC_RELEASE);
  ++m->m_pinnedPages;
  __atomic_store_n(&table[page], b, __ATOMIC_RELEASE);
}

/* A pinned page: no lock, no count, nothing written but the block. */
static KxFileBuffer* FromPageTable(KxFileBufferCB* cb, uint32_t offset) {
  KxFileBufferManager* m = cb->m_manager;
  KxFileBuffer** table = PageTable(m);
  /* The table covers a single file; blocks with another id go through the buckets. */
  if (table == NULL || cb->m_id != m->m_fileId) return NULL;
  uint32_t page = offset / m->m_bufferSize;
  if (page >= m->m_filePages) return NULL;
  KxFileBuffer* b = __atomic_load_n(&table[page], __ATOMIC_ACQUIRE);
  /* An empty slot means that the page has not been pinned yet, so the caller goes on to the locked
     path. */
  if (b == NULL) return NULL;
  if (cb->m_buffer != b) {
    /* The block may still hold a counted page, and that count has to be given back; such a release
       does take the lock. */
    if (cb->m_buffer != NULL) KxFileBufferManagerReleaseBuffer(cb, cb->m_buffer);
    cb->m_buffer = b;
  }
  Tick(m, 1);
  return b;
}

KxFileBuffer* KxFileBufferManagerGetBuffer(KxFileBufferCB* cb, uint32_t offset) {
  if (cb == NULL || cb->m_manager == NULL) return NULL;
  KxFileBufferManager* m = cb->m_manager;
  KxFileBuffer* b = FromPageTable(cb, offset);
  if (b != NULL) return b;
  /* Rounds down to the start of the page: offset 10000 with 4096-byte pages gives 10000 - 1808 =
     8192. */
  uint32_t pageOffset = offset - offset % m->m_bufferSize;
  Lock(m);
  b = KxFileBufferManagerGetBufferByOffset(cb, pageOffset);
  if (b != NULL) {
    Unlock(m);
    Tick(m, 1);
    return b;
  }
  /* Let go of our own page first: it may be the one we end up waiting for. */
  if (cb->m_buffer != NULL) KxFileBufferManagerReleaseBuffer(cb, cb->m_buffer);
  /* A read-only cache neither creates nor replaces pages, so a miss there answers NULL. */
  if (!m->m_readOnly) {
    b = KxFileBufferManagerCreateNewBuffer(cb);
    /* Waits for a page only when the limit was the reason; after a failed allocation with room
       left, the request fails instead. */
    if (b == NULL && AtLimit(m)) {
      b = KxFileBufferManagerGetBufferFromAvailable(m, NULL);
      if (b != NULL) {
        KxFileBufferManagerRemoveFromHashtable(m, b);
        KxFileBufferManagerAcquireBuffer(cb, b);
      }
    }
  }
  /* The file is read without the lock, so other threads keep using the cache meanwhile. The page
     is in no bucket and counted for this block, so nobody else can take it. */
  Unlock(m);
  Tick(m, 0);
  if (b == NULL) return NULL;
  if (KxFileBufferManagerLoadBuffer(cb, pageOffset, b) != KX_ERROR_SUCCESS) {
    /* The release makes the page available again but in no bucket, so a later miss can reuse it. */
    b->m_offset = b->m_size = 0;
    b->m_id = 0;
    KxFileBufferManagerReleaseBuffer(cb, b);
    return NULL;
  }
  Lock(m);
  KxFileBufferManagerInsertIntoHashtable(cb, pageOffset, b);
  PinLoaded(m, cb, b);
  Unlock(m);
  return b;
}

/* Points into the page that the block holds. The pointer is good until the block moves to another
   page or releases this one, and only up to the end of the page's data, so a value that crosses a
   page boundary must be fetched in parts. */
uint8_t* KxFileBufferManagerGetBufferData(KxFileBufferCB* cb, uint32_t offset) {
  if (cb == NULL) return NULL;
  KxFileBuffer* b = cb->m_buffer;
  /* Repeated reads within the current page need neither a lookup nor the lock. */
  if (b == NULL || !KxFileBufferContainsOffset(b, offset)) {
    if (b != NULL) KxFileBufferManagerReleaseBuffer(cb, b);
    b = KxFileBufferManagerGetBuffer(cb, offset);
    /* A page past the end of the file loads with size 0, so an offset out there is caught by this
       second test. */
    if (b == NULL || !KxFileBufferContainsOffset(b, offset)) return NULL;
  }
  /* With the page at 8192, offset 10000 points 1808 bytes into the buffer. */
  return b->m_buffer + (offset - b->m_offset);
}

/* A small local generator: the preload's order needs no quality, only
 * independence from the process-wide rand(). */
static uint32_t NextRandom(uint32_t* state) {
  /* The state must not be 0, because the shifts and exclusive ors would keep it at 0. */
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *state = x;
}

KX_ERROR_CODE KxFileBufferManagerPreload(KxFileBufferCB* cb, KxCEPreloadType type) {
  if (cb == NULL || cb->m_manager == NULL) {
    KX_TRACE_ERROR("KxFileBufferManagerPreload: Null pointer passed for file control block.");
    return KX_ERROR_NULL_POINTER;
  }
  if (type == KX_CE_PRELOAD_TYPE_NONE) return KX_ERROR_SUCCESS;
  KxFileBufferManager* m = cb->m_manager;
  uint32_t k = m->m_numberOfBuffers;
  /* An empty cache holds no earlier pages to take as a pattern, so SMART becomes NORMAL and the
     normal limit sets the number of pages. */
  if (k == 0) {
    k = m->m_maxBuffersTypical;
    if (type == KX_CE_PRELOAD_TYPE_SMART) type = KX_CE_PRELOAD_TYPE_NORMAL;
  }
  uint32_t length = 0;
  KX_ERROR_CODE rc = KxFileHandleGetFileLength(cb->m_file, &length);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxFileBufferManagerPreload: Failed to get file size.");
    return rc;
  }
  /* Count the tail page too: a frozen cache must hold every byte. */
  uint32_t pages = length / m->m_bufferSize + (length % m->m_bufferSize != 0);
  if (pages < k) k = pages;
  uint32_t* offsets = NULL;
  if (type == KX_CE_PRELOAD_TYPE_SMART && k > 0) {
    offsets = (uint32_t*)KxCallocHeapO(k, sizeof *offsets);
    if (offsets == NULL) {
      KX_TRACE_ERROR("KxFileBufferManagerPreload: Failed to allocate memory of %u bytes for offsets array.",
                     (unsigned)(k * sizeof *offsets));
      KX_TRACE_ERROR("KxFileBufferManagerPreload: Switched to NORMAL pre-load type.");
      type = KX_CE_PRELOAD_TYPE_NORMAL;
    }
  }
  /* Only the walk holds the lock: a request may have to wait for a page,
   * and a wait under a second hold of the recursive mutex never wakes. */
  Lock(m);
  /* SMART repeats the offsets that pages of other file ids hold in this cache, on the assumption
     that the new file is read in the same places. Slots left over are filled with page offsets in
     file order. */
  if (offsets != NULL) {
    uint32_t n = 0;
    uint32_t buckets = m->m_maxBuffers < m->m_numberOfBuckets ? m->m_maxBuffers : m->m_numberOfBuckets;
    for (uint32_t i = 0; m->m_buffers != NULL && i < buckets && n < k; ++i)
      for (KxFileBuffer* b = m->m_buffers[i]; b != NULL && n < k; b = b->m_bucketNext)
        if (b->m_id != cb->m_id) offsets[n++] = b->m_offset;
    for (; n < k; ++n) offsets[n] = n * m->m_bufferSize;
  }
  Unlock(m);
  uint32_t seed = (uint32_t)(uintptr_t)cb ^ 0x9E3779B9u;
  rc = KX_ERROR_SUCCESS;
  for (uint32_t i = 0; i < k; ++i) {
    uint32_t page = type == KX_CE_PRELOAD_TYPE_RANDOM ? NextRandom(&seed) % k : i;
    /* The page number stays below the page count of the file, so the product fits in 32 bits. */
    uint32_t offset = offsets != NULL ? offsets[i] : page * m->m_bufferSize;
    KxFileBuffer* b = KxFileBufferManagerGetBuffer(cb, offset);
    if (b == NULL) {
      KX_TRACE_ERROR("KxFileBufferManagerPreload: Failed to acquire a buffer.");
      rc = KX_ERROR_NOT_ENOUGH_SPACE;
      break;
    }
    /* Each page is given back at once, so the preload itself never uses up the pages it may have
       to wait for. */
    KxFileBufferManagerReleaseBuffer(cb, b);
  }
  KxFreeHeapO(offsets);
  /* Frozen only after a complete run: from then on a page that is not in the cache cannot be
     loaded. */
  if (rc == KX_ERROR_SUCCESS && (Mode() == KX_MEM_SHARED || Mode() == KX_MEM_WRITER))
    KxFileBufferManagerSetReadOnly(m);
  return rc;
}

void KxFileBufferManagerBeginSwap(KxFileBufferManager* m) {
  if (m == NULL) return;
  Lock(m);
  /* An empty cache keeps its normal limit, since there is nothing to shrink. Otherwise the lower
     limit holds until KxFileBufferManagerEndSwap, and released pages above it are freed at once. */
  m->m_maxBuffers = m->m_numberOfBuffers > 0 ? m->m_maxBuffersForSwap : m->m_maxBuffersTypical;
  KxFileBufferManagerFreeAvailable(m);
  Unlock(m);
}

void KxFileBufferManagerEndSwap(KxFileBufferManager* m) {
  if (m == NULL) return;
  Lock(m);
  /* Only the limit comes back; the freed pages return as they are requested. */
  m->m_maxBuffers = m->m_maxBuffersTypical;
  Unlock(m);
}

/* Nothing here clears the flag again. While it is set, pages are no longer counted, listed,
   created or replaced. */
void KxFileBufferManagerSetReadOnly(KxFileBufferManager* m) {
  if (m != NULL) m->m_readOnly = 1;
}
uint8_t KxFileBufferManagerIsReadOnly(const KxFileBufferManager* m) { return m != NULL ? m->m_readOnly : 0; }

int KxFileBufferManagerRegisterStatisticsCounter(KxFileBufferManager* m, KxCEStatCounter* counter,
                                                 uint32_t counterKind) {
  (void)counterKind;
  if (m == NULL) {
    KX_TRACE_ERROR("KxFileBufferManagerRegisterStatisticsCounter: NULL pointer passed for Buffer Manager.");
    return 1;
  }
  if (counter == NULL) {
    KX_TRACE_ERROR("KxFileBufferManagerRegisterStatisticsCounter: NULL pointer passed for Statistics counter.");
    return 1;
  }
  /* Only the pointer is kept, so the counter must stay alive until it is unregistered or replaced. */
  m->m_cacheHitCounter = counter;
  return 0;
}

void KxFileBufferManagerUnRegisterStatisticsCounter(KxFileBufferManager* m) {
  if (m != NULL) m->m_cacheHitCounter = NULL;
}

void KxFileBufferManagerSwitchBufferManager(KxFileBufferManager* oldManager, KxFileBufferManager* newManager) {
  if (oldManager == NULL || newManager == NULL) return;
  /* Hits and misses of the new cache go on in the same counter. The old manager keeps its pointer
     too. */
  newManager->m_cacheHitCounter = oldManager->m_cacheHitCounter;
}

/* ---- control blocks ---- */

void KxFileBufferCBInit(KxFileBufferCB* cb, KxFileBufferManager* m, uintptr_t id, KxFileHandle* file) {
  if (cb == NULL) return;
  /* The block only refers to the manager and the file. Blocks with the same manager and id share
     pages, so the same id must stand for the same file contents. */
  cb->m_manager = m;
  cb->m_id = id;
  cb->m_buffer = NULL;
  cb->m_file = file;
  KxTraceDebug("KxFileBufferCBInit: Initialized buffer CB 0x%X for manager 0x%X with file 0x%X and ID 0x%X",
               (unsigned)(uintptr_t)cb, (unsigned)(uintptr_t)m, (unsigned)(uintptr_t)file, (unsigned)id);
}

/* A copied block does not own the pin of its source's page. */
static void Forget(KxFileBufferCB* cb) {
  KxMemoryEnvironmentMode mode = Mode();
  /* Clears the pointer without lowering the page's count, so a block that took a count itself must
     release its page first. */
  if (mode == KX_MEM_STANDALONE || mode == KX_MEM_WRITER) cb->m_buffer = NULL;
}

KxFileBufferManager* KxFileBufferCBRegister(KxFileBufferCB* cb) {
  if (cb == NULL) return NULL;
  Forget(cb);
  return cb->m_manager;
}

void KxFileBufferCBDeregister(KxFileBufferCB* cb) {
  if (cb != NULL) Forget(cb);
}

void KxFileBufferCBCloseFile(KxFileBufferCB* cb) {
  /* Closes the underlying file but keeps the handle object, so m_file still points to it. */
  if (cb != NULL && cb->m_file != NULL && cb->m_file->m_filePtr != NULL) cb->m_file->m_vt.m_Close(cb->m_file->m_filePtr);
}

void KxFileBufferCBDestroy(KxFileBufferCB* cb) {
  if (cb == NULL) return;
  cb->m_buffer = NULL;
  cb->m_file = NULL;
  cb->m_id = 0;
}

void KxFileBufferCBDestroyFull(KxFileBufferCB* cb) {
  if (cb == NULL) return;
  /* For a block that owns its handle: other blocks with the same handle would be left with a
     dangling pointer. */
  if (cb->m_file != NULL) KxFileHandleDestroy(cb->m_file);
  KxFileBufferCBDestroy(cb);
}

/* ---- pages ---- */

KxFileBuffer* KxFileBufferInit(uint32_t capacity) {
  if (capacity == 0 || capacity % 1024 != 0) {
    KX_TRACE_ERROR("KxFileBufferInit: Invalid DB buffer size: %u", capacity);
    return NULL;
  }
  /* Header and data share one allocation, so m_buffer points just behind the header and a single
     KxFreeO releases both. */
  KxFileBuffer* b = (KxFileBuffer*)KxCallocO(1, sizeof(KxFileBuffer) + capacity);
  if (b == NULL) {
    KX_TRACE_ERROR("KxFileBufferInit: Could not allocate KxFileBuffer object.");
    return NULL;
  }
  b->m_capacity = capacity;
  b->m_buffer = (uint8_t*)(b + 1);
  return b;
}

void KxFileBufferDestroy(KxFileBuffer* b) {
  if (b == NULL) {
    KX_TRACE_ERROR("KxFileBufferDestroy: Null KxFileBuffer pointer passed.");
    return;
  }
  KxFreeO(b);
}

int KxFileBufferContainsOffset(const KxFileBuffer* b, uint32_t offset) {
  if (b == NULL) {
    KX_TRACE_ERROR("KxFileBufferContainsOffset: Null KxFileBuffer pointer passed.");
    return 0;
  }
  /* Comparing the difference avoids overflow: for a page at 4294963200 with 4096 bytes, offset
     plus size would wrap to 0. The first test keeps the subtraction from going below zero, and an
     empty page contains nothing. */
  return offset >= b->m_offset && offset - b->m_offset < b->m_size;
}

uint8_t* KxFileBufferGetBuffer(KxFileBuffer* b) {
  if (b == NULL) {
    KX_TRACE_ERROR("KxFileBufferGetBuffer: Null KxFileBuffer pointer passed.");
    return NULL;
  }
  return b->m_buffer;
}

uint32_t KxFileBufferGetSize(const KxFileBuffer* b) {
  if (b == NULL) {
    KX_TRACE_ERROR("KxFileBufferGetSize: Null KxFileBuffer pointer passed.");
    return 0;
  }
  return b->m_size;
}

/* A null page answers 0, which is also the offset of a file's first page, so the result alone does
   not show the error. */
uint32_t KxFileBufferGetOffset(const KxFileBuffer* b) {
  if (b == NULL) {
    KX_TRACE_ERROR("KxFileBufferGetOffset: Null KxFileBuffer pointer passed.");
    return 0;
  }
  return b->m_offset;
}
