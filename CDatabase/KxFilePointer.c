/*
 * Reads big-endian values from a file through a small window held in m_buffer. The window starts
 * at file offset m_offset, has m_length valid bytes, and m_position is the next one to read.
 * KxFilePointerSeek moves inside the window or refills it, from the page cache when a manager is
 * registered and otherwise from the file handle. The read functions advance through
 * KxFilePointerIncrement, which ends in that same seek. A new or reset pointer has an empty
 * window, so it needs a seek before its first read.
 */
#include "KxFilePointer.h"

#include <string.h>

#include "KxMemory.h"
#include "KxTrace.h"

KxFilePointer* KxFilePointerInit(KxFileHandle* file, uint8_t usePageCache, KxFileBufferCB* control) {
  int cached = control != NULL && usePageCache;
  KxFileBufferManager* manager = NULL;
  if (cached && (manager = KxFileBufferCBRegister(control)) == NULL) {
    KX_TRACE_ERROR("KxFilePointerInit: KxFileBufferManagerRegister failed.");
    return NULL;
  }
  /* A file handle is required only without the cache; a cached pointer gets its bytes through the
     control. */
  if (!cached && file == NULL) return NULL;
  KxFilePointer* p = (KxFilePointer*)KxCallocHeapO(1, sizeof(KxFilePointer));
  if (p == NULL) {
    KX_TRACE_ERROR("KxFilePointerInit: KxCalloc failed to allocate database pPointer.");
    return NULL;
  }
  p->m_file = file;
  if (cached) {
    p->m_control = control;
    p->m_bufferManager = manager;
    p->m_useBufferManager = KxFileBufferManagerIsReadOnly(manager) ? 2 : 1;
  }
  memset(p->m_buffer, 0xFF, sizeof p->m_buffer);
  return p;
}

/* Frees the pointer alone; the file handle and the cache control are left as they are. */
void KxFilePointerFree(KxFilePointer* pointer) { KxFreeHeapO(pointer); }
void KxFilePointerDestroy(KxFilePointer* pointer) { KxFilePointerFree(pointer); }

void KxFilePointerReset(KxFilePointer* pointer, KxFileHandle* file) {
  if (pointer == NULL) return;
  KxFileBufferCB* control = pointer->m_control;
  KxFileBufferManager* manager = pointer->m_bufferManager;
  uint8_t use = pointer->m_useBufferManager;
  uint32_t fileLength = pointer->m_fileLength;
  /* A length learned earlier stays valid only if the pointer remains on the same file. */
  uint8_t lengthKnown = pointer->m_fileLengthKnown && pointer->m_file == file;
  memset(pointer, 0, sizeof *pointer);
  pointer->m_fileLength = fileLength;
  pointer->m_fileLengthKnown = lengthKnown;
  pointer->m_file = file;
  pointer->m_control = control;
  pointer->m_bufferManager = manager;
  pointer->m_useBufferManager = use;
  memset(pointer->m_buffer, 0xFF, sizeof pointer->m_buffer);
}

/* Fills the window from the page holding `offset`. A page that ends before
 * the offset gives an empty window, as the file handle does at the end. */
static int FillFromPageCache(KxFilePointer* p, uint32_t offset) {
  KxFileBuffer* b = p->m_control->m_buffer;
  if (b == NULL || !KxFileBufferContainsOffset(b, offset)) b = KxFileBufferManagerGetBuffer(p->m_control, offset);
  if (b == NULL) {
    KX_TRACE_ERROR("KxFilePointerSeek: Error acquiring m_bufferPtr.");
    return -1;
  }
  p->m_bufferPtr = b;
  uint32_t n = 0;
  if (KxFileBufferContainsOffset(b, offset)) {
    /* Copies at most to the end of the page, so a window never spans two pages. With a page at
       4096 of size 4096, offset 8000 yields 192 bytes, or fewer if the window is smaller. */
    n = b->m_offset + b->m_size - offset;
    if (n > sizeof p->m_buffer) n = sizeof p->m_buffer;
    memcpy(p->m_buffer, b->m_buffer + (offset - b->m_offset), n);
  }
  return (int)n;
}

int KxFilePointerSeek(KxFilePointer* p, uint32_t offset) {
  if (p == NULL) return -1;
  /* The order of the tests keeps the unsigned subtraction from wrapping. For a window at 100 with
     50 bytes, offset 149 becomes position 49, while 150 causes a refill. */
  if (p->m_length > 0 && offset >= p->m_offset && offset - p->m_offset < p->m_length) {
    p->m_position = offset - p->m_offset;
    return 0;
  }
  int n = -1;
  if (p->m_useBufferManager != 0)
    n = FillFromPageCache(p, offset);
  else if (p->m_file != NULL && p->m_file->m_filePtr != NULL)
    n = p->m_file->m_vt.m_Read(p->m_file->m_filePtr, offset, p->m_buffer, sizeof p->m_buffer);
  if (n < 0) {
    KX_TRACE_ERROR("KxFilePointerSeek: Could not read more data from the pFile.");
    /* After a failed read the old position is lost: the pointer is back at offset 0 with an empty
       window. */
    KxFilePointerReset(p, p->m_file);
    return -1;
  }
  p->m_length = (uint32_t)n;
  p->m_offset = offset;
  p->m_position = 0;
  return 0;
}

/* The sum is formed in 64 bits so that a step below 0 or past 32 bits is caught, leaving the
   position unchanged. */
int KxFilePointerIncrement(KxFilePointer* p, int64_t delta) {
  int64_t target = (int64_t)KxFilePointerGetOffset(p) + delta;
  if (target < 0 || target > (int64_t)UINT32_MAX) {
    KX_TRACE_ERROR("KxFilePointerIncrement: attempt to set ulOffset < 0.");
    return -1;
  }
  return KxFilePointerSeek(p, (uint32_t)target);
}

uint32_t KxFilePointerGetOffset(const KxFilePointer* p) { return p ? p->m_offset + p->m_position : 0; }

int KxFilePointerReadUChar(KxFilePointer* p, uint8_t* value) {
  if (p == NULL || value == NULL || p->m_position >= p->m_length) {
    KX_TRACE_ERROR("KxFilePointerReadUChar: Invalid DBPointer.");
    return -1;
  }
  *value = p->m_buffer[p->m_position];
  /* Stepping past the window's last byte refills it at once. After the file's last byte the refill
     is empty but succeeds, so the end shows up as a failure of the next read. */
  if (KxFilePointerIncrement(p, 1) != 0) {
    KX_TRACE_ERROR("KxFilePointerReadUChar: KxFilePointerIncrement failed.");
    return -1;
  }
  return 0;
}

/* Big-endian `bytes` bytes: straight from the window when they are all in it,
 * else byte by byte across refills. */
static int ReadBigEndian(KxFilePointer* p, int bytes, uint64_t* value, const char* op) {
  if (p == NULL || value == NULL) return -1;
  uint64_t v = 0;
  /* With three bytes left in the window, a four-byte value takes the other branch and gets its
     last byte from the refilled window. A failure there leaves the pointer advanced but value
     unwritten. */
  if (p->m_position + (uint32_t)bytes <= p->m_length) {
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p->m_buffer[p->m_position + i];
    if (KxFilePointerIncrement(p, bytes) != 0) {
      KX_TRACE_ERROR("%s: KxFilePointerIncrement failed.", op);
      return -1;
    }
  } else {
    for (int i = 0; i < bytes; ++i) {
      uint8_t b;
      if (KxFilePointerReadUChar(p, &b) != 0) {
        KX_TRACE_ERROR("%s: Pointer read failed.", op);
        return -1;
      }
      v = (v << 8) | b;
    }
  }
  *value = v;
  return 0;
}

int KxFilePointerReadUShort(KxFilePointer* p, uint16_t* value) {
  uint64_t v;
  if (ReadBigEndian(p, 2, &v, "KxFilePointerReadUShort") != 0) return -1;
  *value = (uint16_t)v;
  return 0;
}

int KxFilePointerReadULong(KxFilePointer* p, uint32_t* value) {
  uint64_t v;
  if (ReadBigEndian(p, 4, &v, "KxFilePointerReadULong") != 0) return -1;
  *value = (uint32_t)v;
  return 0;
}

int KxFilePointerReadUInt64(KxFilePointer* p, uint64_t* value) {
  return ReadBigEndian(p, 8, value, "KxFilePointerReadUInt64");
}

int KxFilePointerReadExtValue(KxFilePointer* p, uint32_t* value) {
  uint8_t first;
  if (value == NULL || KxFilePointerReadUChar(p, &first) != 0) {
    KX_TRACE_ERROR("KxFilePointerReadExtValue: Pointer read failed.");
    return -1;
  }
  /* A first byte below 0x80 is the value itself. Otherwise it serves only as a marker and the next
     four bytes hold the value: 80 00 00 01 2C gives 300. */
  if ((first & 0x80) == 0) {
    *value = first;
    return 0;
  }
  if (KxFilePointerReadULong(p, value) != 0) {
    KX_TRACE_ERROR("KxFilePointerReadExtValue: Pointer read failed.");
    return -1;
  }
  return 0;
}

uint64_t KxFilePointerBytesLeft(KxFilePointer* p) {
  if (p == NULL || p->m_file == NULL) return 0;
  /* The length is asked for once and then reused, so later growth of the file is not seen. A
     failed query also answers 0, which therefore does not prove the end was reached. */
  if (!p->m_fileLengthKnown) {
    if (KxFileHandleGetFileLength(p->m_file, &p->m_fileLength) != KX_ERROR_SUCCESS) return 0;
    p->m_fileLengthKnown = 1;
  }
  uint32_t at = KxFilePointerGetOffset(p);
  return at < p->m_fileLength ? p->m_fileLength - at : 0;
}

/* The copy includes the window and belongs to the caller, who must pass it once to either
   KxFilePointerRestorePosition or KxFilePointerDestroySavedPosition; both free it. */
KxFilePointer* KxFilePointerSavePosition(KxFilePointer* p) {
  if (p == NULL) {
    KX_TRACE_ERROR("KxFilePointerSavePosition: Null pPointer passed.");
    return NULL;
  }
  KxFilePointer* copy = (KxFilePointer*)KxMallocHeapO(sizeof(KxFilePointer));
  if (copy == NULL) {
    KX_TRACE_ERROR("KxFilePointerSavePosition: KxCalloc failed during allocation of KxFilePointer.");
    return NULL;
  }
  memcpy(copy, p, sizeof *copy);
  return copy;
}

void KxFilePointerRestorePosition(KxFilePointer* p, KxFilePointer* saved) {
  if (p == NULL || saved == NULL) {
    KX_TRACE_ERROR("KxFilePointerRestorePosition: Null pPointer passed.");
    KxFreeHeapO(saved);
    return;
  }
  if (p->m_useBufferManager != 0) {
    /* The saved window may name a page the cache has since replaced. */
    KxFilePointerSeek(p, KxFilePointerGetOffset(saved));
  } else {
    /* Without the cache the window bytes are the pointer's own copy, so the old state returns
       without reading the file again. */
    memcpy(p, saved, sizeof *p);
  }
  KxFreeHeapO(saved);
}

void KxFilePointerDestroySavedPosition(KxFilePointer* saved) { KxFreeHeapO(saved); }
