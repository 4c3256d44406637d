/*
 * Callers get one handle that works the same over a plain or an encrypted file. Init picks a table
 * of functions and a matching object pointer, and an operation is then called through m_vt with
 * m_filePtr as its first argument. The encrypted file is layered on the plain file in the same
 * handle, so the plain one is set up first and closed last. The length and copy helpers use only
 * the table, so source and destination may be of different kinds.
 */
#include "KxFileHandle.h"

#include <string.h>

#include "KxChecksum.h"
#include "KxMemory.h"
#include "KxTrace.h"



/* Typed adapters: each operation is called through its own signature. */
static void PlainDestroy(void* s) { KxFileDestroy((KxFile*)s); }
/* Calling a KxFile function through a pointer type that takes void* would be undefined in C, so
   the cast is made inside a function whose signature matches the table. */
static KX_ERROR_CODE PlainOpen(void* s, const char* n, const char* m) { return KxFileOpen((KxFile*)s, n, m); }
static KX_ERROR_CODE PlainClose(void* s) { return KxFileClose((KxFile*)s); }
static int PlainRead(void* s, uint32_t o, void* b, uint32_t l) { return KxFileRead((KxFile*)s, o, b, l); }
static KX_ERROR_CODE PlainReadExactly(void* s, void* b, uint32_t l) { return KxFileReadExactly((KxFile*)s, b, l); }
static KX_ERROR_CODE PlainReadULong(void* s, uint32_t* v) { return KxFileReadULong((KxFile*)s, v); }
static KX_ERROR_CODE PlainReadUShort(void* s, uint16_t* v) { return KxFileReadUShort((KxFile*)s, v); }
static KX_ERROR_CODE PlainReadUInt64(void* s, uint64_t* v) { return KxFileReadUInt64((KxFile*)s, v); }
static int PlainWrite(void* s, const void* b, uint32_t l) { return KxFileWrite((KxFile*)s, b, l); }
static KX_ERROR_CODE PlainWriteExactly(void* s, const void* b, uint32_t l) {
  return KxFileWriteExactly((KxFile*)s, b, l);
}
static KX_ERROR_CODE PlainWriteULong(void* s, uint32_t v) { return KxFileWriteULong((KxFile*)s, v); }
static KX_ERROR_CODE PlainWriteUShort(void* s, uint16_t v) { return KxFileWriteUShort((KxFile*)s, v); }
static KX_ERROR_CODE PlainWriteUInt64(void* s, uint64_t v) { return KxFileWriteUInt64((KxFile*)s, v); }
static KX_ERROR_CODE PlainFlush(void* s) { return KxFileFlush((KxFile*)s); }
static KX_ERROR_CODE PlainSeek(void* s, uint32_t o, int w) { return KxFileSeek((KxFile*)s, o, w); }
static KX_ERROR_CODE PlainTell(void* s, uint32_t* p) { return KxFileTell((KxFile*)s, p); }
static int PlainIsValid(void* s) { return KxFileIsOpen((KxFile*)s); }
static uint32_t PlainCrc(void* s, uint32_t o) { return KxChecksumCrc32File((KxFile*)s, o); }

/* These adapters expect the address of m_encryptedFile; the plain ones expect m_file. The table
   and m_filePtr must therefore be set as a pair. */
static void EncDestroy(void* s) { KxEncryptedFileDestroy((KxEncryptedFile*)s); }
static KX_ERROR_CODE EncOpen(void* s, const char* n, const char* m) {
  return KxEncryptedFileOpen((KxEncryptedFile*)s, n, m);
}
static KX_ERROR_CODE EncClose(void* s) { return KxEncryptedFileClose((KxEncryptedFile*)s); }
static int EncRead(void* s, uint32_t o, void* b, uint32_t l) { return KxEncryptedFileRead((KxEncryptedFile*)s, o, b, l); }
static KX_ERROR_CODE EncReadExactly(void* s, void* b, uint32_t l) {
  return KxEncryptedFileReadExactly((KxEncryptedFile*)s, b, l);
}
static KX_ERROR_CODE EncReadULong(void* s, uint32_t* v) { return KxEncryptedFileReadULong((KxEncryptedFile*)s, v); }
static KX_ERROR_CODE EncReadUShort(void* s, uint16_t* v) { return KxEncryptedFileReadUShort((KxEncryptedFile*)s, v); }
static KX_ERROR_CODE EncReadUInt64(void* s, uint64_t* v) { return KxEncryptedFileReadUInt64((KxEncryptedFile*)s, v); }
static int EncWrite(void* s, const void* b, uint32_t l) { return KxEncryptedFileWrite((KxEncryptedFile*)s, b, l); }
static KX_ERROR_CODE EncWriteExactly(void* s, const void* b, uint32_t l) {
  return KxEncryptedFileWriteExactly((KxEncryptedFile*)s, b, l);
}
static KX_ERROR_CODE EncWriteULong(void* s, uint32_t v) { return KxEncryptedFileWriteULong((KxEncryptedFile*)s, v); }
static KX_ERROR_CODE EncWriteUShort(void* s, uint16_t v) { return KxEncryptedFileWriteUShort((KxEncryptedFile*)s, v); }
static KX_ERROR_CODE EncWriteUInt64(void* s, uint64_t v) { return KxEncryptedFileWriteUInt64((KxEncryptedFile*)s, v); }
static KX_ERROR_CODE EncFlush(void* s) { return KxEncryptedFileFlush((KxEncryptedFile*)s); }
static KX_ERROR_CODE EncSeek(void* s, uint32_t o, int w) { return KxEncryptedFileSeek((KxEncryptedFile*)s, o, w); }
static KX_ERROR_CODE EncTell(void* s, uint32_t* p) { return KxEncryptedFileTell((KxEncryptedFile*)s, p); }
static int EncIsValid(void* s) { return KxEncryptedFileIsValid((KxEncryptedFile*)s); }
static uint32_t EncCrc(void* s, uint32_t o) { return KxChecksumCrc32EncFile((KxEncryptedFile*)s, o); }

/* The entries are positional and must follow the member order of KxFileHandleVT. Swapping two of
   the same signature, such as close and flush, would compile without complaint. */
const KxFileHandleVT s_KxFileBase = {PlainDestroy,      PlainOpen,        PlainClose,      PlainRead,
                                     PlainReadExactly,  PlainReadULong,   PlainReadUShort, PlainReadUInt64,
                                     PlainWrite,        PlainWriteExactly, PlainWriteULong, PlainWriteUShort,
                                     PlainWriteUInt64,  PlainFlush,       PlainSeek,       PlainTell,
                                     PlainIsValid,      PlainCrc};

const KxFileHandleVT s_KxEncryptedFileBase = {EncDestroy,     EncOpen,         EncClose,       EncRead,
                                              EncReadExactly, EncReadULong,    EncReadUShort,  EncReadUInt64,
                                              EncWrite,       EncWriteExactly, EncWriteULong,  EncWriteUShort,
                                              EncWriteUInt64, EncFlush,        EncSeek,        EncTell,
                                              EncIsValid,     EncCrc};

/* A zeroed handle can be passed to Destroy, which finds no file and nothing to free. Do not use
   this on a handle in use: the file pointer and the m_free mark would be lost without a close. */
void KxFileHandleCreate(KxFileHandle* handle) {
  if (handle) memset(handle, 0, sizeof *handle);
}

/* The kind is told by address and not by a flag. A handle must not be copied by value, since the
   copy's m_filePtr would still point into the original. */
static int IsEncrypted(const KxFileHandle* h) { return h->m_filePtr == &h->m_encryptedFile; }

/* Null asks for a handle from the heap, which Destroy later frees. Only an `encrypted` of exactly
   1 selects the encrypted file, and `bufferSize` matters only then. */
KxFileHandle* KxFileHandleInit(KxFileHandle* handle, uint32_t bufferSize, uint8_t encrypted) {
  uint8_t allocated = 0;
  if (handle == NULL) {
    handle = (KxFileHandle*)KxCallocHeapO(1, sizeof(KxFileHandle));
    if (handle == NULL) {
      KX_TRACE_ERROR("KxFileHandleInit: Failed to allocate space for file handle.");
      return NULL;
    }
    allocated = 1;
  } else if (handle->m_initialized == KX_FILE_HANDLE_INITIALIZED &&
             (memcmp(&handle->m_vt, &s_KxFileBase, sizeof(KxFileHandleVT)) == 0 ||
              memcmp(&handle->m_vt, &s_KxEncryptedFileBase, sizeof(KxFileHandleVT)) == 0)) {
    /* Already set up: returned unchanged, whatever `encrypted` and `bufferSize` say. A table has
       to match as well as the marker, because memory never initialized could hold the marker value
       by chance. */
    return handle;
  }
  handle->m_free = allocated;
  handle->m_initialized = KX_FILE_HANDLE_INITIALIZED;
  /* Needed for both kinds, as the encrypted file is built on this one. */
  KxFileInit(&handle->m_file);
  if (encrypted == 1) {
    if (KxEncryptedFileInit(&handle->m_encryptedFile, &handle->m_file, bufferSize) != KX_ERROR_SUCCESS) {
      /* Clears the marker so that a handle owned by the caller is not taken for a ready one later. */
      handle->m_initialized = 0;
      if (allocated) KxFreeHeapO(handle);
      return NULL;
    }
    handle->m_filePtr = &handle->m_encryptedFile;
    handle->m_vt = s_KxEncryptedFileBase;
  } else {
    handle->m_filePtr = &handle->m_file;
    handle->m_vt = s_KxFileBase;
  }
  return handle;
}

void KxFileHandleDestroy(KxFileHandle* handle) {
  if (handle == NULL) return;
  handle->m_initialized = 0;
  if (handle->m_filePtr != NULL) {
    if (IsEncrypted(handle)) {
      /* The encrypted layer goes first, while the plain file under it is still there. */
      if (KxEncryptedFileIsValid(&handle->m_encryptedFile)) KxEncryptedFileDestroy(&handle->m_encryptedFile);
      KxFileClose(&handle->m_file);
    } else {
      KxFileDestroy(&handle->m_file);
    }
    /* Makes a second Destroy harmless for a handle in the caller's memory. One from the heap is
       gone after the first call. */
    handle->m_filePtr = NULL;
  }
  if (handle->m_free) KxFreeHeapO(handle);
}

/* Finds the length by seeking to the end and asking for the position. On success the file stands
   at offset 0, not where it was before, and a whole-file copy relies on that. */
KX_ERROR_CODE KxFileHandleGetFileLength(KxFileHandle* handle, uint32_t* length) {
  if (handle == NULL || length == NULL || handle->m_filePtr == NULL) return KX_ERROR_NULL_POINTER;
  KX_ERROR_CODE rc = handle->m_vt.m_Seek(handle->m_filePtr, 0, SEEK_END);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxFileHandleGetFileLength: Failed to seek source file.");
    return rc;
  }
  if ((rc = handle->m_vt.m_Tell(handle->m_filePtr, length)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxFileHandleGetFileLength: Failed to get file length.");
    return rc;
  }
  if ((rc = handle->m_vt.m_Seek(handle->m_filePtr, 0, SEEK_SET)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxFileHandleGetFileLength: Failed to seek input file.");
    return rc;
  }
  return KX_ERROR_SUCCESS;
}

/* Encrypted sizes go up to the next multiple of 8, and an exact multiple gains a full 8: 13 gives
   16, 16 gives 24. Zero and plain files are left alone. `size` must be below 0xFFFFFFF8 for the
   sum to fit. */
uint32_t KxFileHandleAdjustSize(KxFileHandle* handle, uint32_t size) {
  if (handle == NULL || size == 0 || !IsEncrypted(handle)) return size;
  return (size & ~7u) + 8;
}

/* Copies from the source's current position to the destination's. `crc` and `total` are optional
   and are continued, not reset, so the caller sets their starting values and can chain several
   calls. */
KX_ERROR_CODE KxFileHandleCopyData(KxFileHandle* destination, KxFileHandle* source, uint32_t length, uint32_t* crc,
                                   uint32_t* total) {
  if (destination == NULL || source == NULL) return KX_ERROR_NULL_POINTER;
  /* In place of a length this constant means the whole file; fetching the length also rewinds the
     source to its start. */
  if (length == KX_FILE_CURRENT_POSITION) {
    KX_ERROR_CODE rc = KxFileHandleGetFileLength(source, &length);
    if (rc != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxFileHandleCopyData: Failed to get file length.");
      return rc;
    }
  }
  /* Compared as signed, so 0 and lengths from 0x80000000 up copy nothing and still report success. */
  if ((int32_t)length <= 0) return KX_ERROR_SUCCESS;
  enum { kBlock = 32768 };
  uint8_t* block = (uint8_t*)KxMallocHeapO(kBlock);
  if (block == NULL) return KX_ERROR_FAILED_ALLOCATION;
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  uint32_t left = length;
  while (left > 0 && rc == KX_ERROR_SUCCESS) {
    /* A length of 70000 is read as 32768, 32768 and 4464 bytes. */
    uint32_t want = left < kBlock ? left : kBlock;
    int got = source->m_vt.m_Read(source->m_filePtr, KX_FILE_CURRENT_POSITION, block, want);
    if (got <= 0) {
      /* The source ended early or failed: stop rather than repeat. */
      KX_TRACE_ERROR("KxFileHandleCopyData: Source ended %u bytes early.", left);
      /* A negative result is an error code with its sign turned; 0 carries no code, so a general
         read error stands in. */
      rc = got < 0 ? -got : KX_ERROR_READ_FILE;
      break;
    }
    uint32_t done = 0;
    /* A write may take fewer bytes than offered, so the rest is offered again until the block is
       used up. */
    while (done < (uint32_t)got) {
      int w = destination->m_vt.m_Write(destination->m_filePtr, block + done, (uint32_t)got - done);
      if (w <= 0) {
        rc = w < 0 ? -w : KX_ERROR_WRITE_FILE;
        break;
      }
      /* Only bytes the destination took are counted, so `crc` and `total` match what was written
         even when a later write fails. */
      if (crc) *crc = KxChecksumCrc32Append(block + done, (uint32_t)w, *crc);
      if (total) *total += (uint32_t)w;
      done += (uint32_t)w;
    }
    left -= done;
  }
  KxFreeHeapO(block);
  return rc;
}

/* The source is copied from its start, but the destination is neither rewound nor cut: the data
   lands at its current position. */
KX_ERROR_CODE KxFileHandleCopyFile(KxFileHandle* destination, KxFileHandle* source) {
  return KxFileHandleCopyData(destination, source, KX_FILE_CURRENT_POSITION, NULL, NULL);
}
