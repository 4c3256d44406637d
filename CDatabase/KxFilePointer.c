#include "KxFilePointer.h"

#include <string.h>

#include "KxMemory.h"
#include "KxTrace.h"

KxFilePointer* KxFilePointerInit(KxFileHandle* file, uint8_t usePageCache, KxFileBufferCB* control) {
  if (control != NULL && usePageCache) {
    /* The page cache is not part of the library yet. */
    KX_TRACE_ERROR("KxFilePointerInit: KxFileBufferManagerRegister failed.");
    return NULL;
  }
  if (file == NULL) return NULL;
  KxFilePointer* p = (KxFilePointer*)KxCallocHeapO(1, sizeof(KxFilePointer));
  if (p == NULL) {
    KX_TRACE_ERROR("KxFilePointerInit: KxCalloc failed to allocate database pPointer.");
    return NULL;
  }
  p->m_file = file;
  memset(p->m_buffer, 0xFF, sizeof p->m_buffer);
  return p;
}

void KxFilePointerFree(KxFilePointer* pointer) { KxFreeHeapO(pointer); }
void KxFilePointerDestroy(KxFilePointer* pointer) { KxFilePointerFree(pointer); }

void KxFilePointerReset(KxFilePointer* pointer, KxFileHandle* file) {
  if (pointer == NULL) return;
  memset(pointer, 0, sizeof *pointer);
  pointer->m_file = file;
  memset(pointer->m_buffer, 0xFF, sizeof pointer->m_buffer);
}

int KxFilePointerSeek(KxFilePointer* p, uint32_t offset) {
  if (p == NULL) return -1;
  if (p->m_length > 0 && offset >= p->m_offset && offset - p->m_offset < p->m_length) {
    p->m_position = offset - p->m_offset;
    return 0;
  }
  int n = -1;
  if (p->m_useBufferManager == 0 && p->m_file != NULL && p->m_file->m_filePtr != NULL)
    n = p->m_file->m_vt.m_Read(p->m_file->m_filePtr, offset, p->m_buffer, sizeof p->m_buffer);
  if (n < 0) {
    KX_TRACE_ERROR("KxFilePointerSeek: Could not read more data from the pFile.");
    KxFilePointerReset(p, p->m_file);
    return -1;
  }
  p->m_length = (uint32_t)n;
  p->m_offset = offset;
  p->m_position = 0;
  return 0;
}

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
  memcpy(p, saved, sizeof *p);
  KxFreeHeapO(saved);
}

void KxFilePointerDestroySavedPosition(KxFilePointer* saved) { KxFreeHeapO(saved); }
