/*
 * Creates, loads, locks and reports the version of a real-time update record. KxRTUInit or
 * KxRTUInitShared allocates a zeroed record and runs KxRTUSetup on it; KxRTULoad then opens the
 * named file through KxRTUPreLoad, which reads the header, and goes on by the magic number to the
 * version-7 container path or the version-6 list path. The process-wide sharing mode decides who
 * owns the record's memory. KxRTUInitShared and KxRTULoad may run with a different memory pool for
 * a while and put the earlier one back before they return.
 */
#include "KxRTU.h"

#include <stdio.h>
#include <string.h>

#include "KxCESharedMemory.h"
#include "KxCategorizationEngine.h"
#include "KxFileHandle.h"
#include "KxFileSystem.h"
#include "KxHostIndexV7.h"
#include "KxMemory.h"
#include "KxTrace.h"

static KxMemoryEnvironmentMode Mode(void) { return g_sharedMode != NULL ? g_sharedMode->m_mode : KX_MEM_STANDALONE; }

/* Expects zeroed memory, because m_lock is written on one path only. After a failure, whatever was
   made so far stays in the record for the caller to release. */
KX_URLDB_API KX_ERROR_CODE KxRTUSetup(KxRTU* self, const char* filename) {
  if (self == NULL) return KX_ERROR_NULL_POINTER;
  self->m_version = 0;
  self->m_sequence = 0;
  /* Mode() also answers standalone when g_sharedMode is null, hence the separate test. A record
     made before that pointer is set keeps a null m_lock, and KxRTULock and KxRTUUnlock then do
     nothing. */
  if (g_sharedMode != NULL && Mode() == KX_MEM_STANDALONE) {
    self->m_lock = KxReadWriteLockInit();
    if (self->m_lock == NULL) {
      KX_TRACE_ERROR("KxRTUSetup: Failed to initialize RTU's lock.");
      return KX_ERROR_MUTEX_INIT;
    }
  }
  if (KxDatabaseDataInit(&self->m_data, filename) == NULL) {
    KX_TRACE_ERROR("KxRTUSetup: Failed to initialize RTU data.");
    return KX_ERROR_RTU_INIT;
  }
  /* The pointer refers into this same record, so a copy of the struct would still use the
     original's list. KxRTUDestroy therefore just clears it. */
  self->m_regex = &self->m_data.m_regex;
  KxRegExListInit(self->m_regex);
  return KX_ERROR_SUCCESS;
}

/* Frees a standalone record, also one made before any engine existed (the
 * memory is the heap's then, so leaving it would leak). */
KX_URLDB_API void KxRTUDestroy(KxRTU* self) {
  /* The mode is read at the time of the call, not stored in the record. Memory in a shared pool is
     reclaimed in one go when KxRTUInitShared resets that pool. */
  if (self == NULL || Mode() != KX_MEM_STANDALONE) return;
  KxDatabaseDataDestroy(&self->m_data);
  self->m_regex = NULL;
  KxReadWriteLockDestroy(self->m_lock);
  self->m_lock = NULL;
  KxFreeO(self);
}

KX_URLDB_API KxRTU* KxRTUInit(const char* filename) {
  if (filename == NULL) {
    KX_TRACE_ERROR("KxRTUInit: NULL RTU filename passed.");
    return NULL;
  }
  /* Zeroing matters for the failure path below: KxRTUDestroy then finds null, not garbage, in
     members that KxRTUSetup did not reach. */
  KxRTU* rtu = (KxRTU*)KxCallocO(1, sizeof *rtu);
  if (rtu == NULL) {
    KX_TRACE_ERROR("KxRTUInit: KxMalloc failed to allocate memory for new RTU.");
    return NULL;
  }
  if (KxRTUSetup(rtu, filename) != KX_ERROR_SUCCESS) {
    KxRTUDestroy(rtu);
    return NULL;
  }
  return rtu;
}

/* Standalone mode allocates as KxRTUInit does. A reader allocates nothing and returns the pointer
   stored in the control block; the remaining mode rebuilds that block's pool from scratch and
   stores the new record there. */
KX_URLDB_API KxRTU* KxRTUInitShared(const char* filename) {
  KxMemoryEnvironmentMode mode = Mode();
  if (filename == NULL) {
    KX_TRACE_ERROR("KxRTUInitShared: NULL RTU filename passed.");
    return NULL;
  }
  /* Taken before any switch, so that the exits after KxCEMemoryPoolSet can put it back. */
  KxCEMemoryPool* previous = g_memoryPool;
  KxRTU* rtu = NULL;
  if (mode == KX_MEM_STANDALONE) {
    rtu = (KxRTU*)KxCallocO(1, sizeof *rtu);
    if (rtu == NULL) {
      KX_TRACE_ERROR("KxRTUInit: KxMalloc failed to allocate memory for new RTU.");
      return NULL;
    }
  } else {
    KxCESharedMemoryCB* cb = KxCESharedMemoryGetCurrentRTUControlBlock(NULL);
    if (cb == NULL) {
      KX_TRACE_ERROR("KxRTUInit: Got null pointer for RTU control block in shared mode");
      return NULL;
    }
    KxCategorizationEngineSwitchSharedRTU();
    /* A reader touches neither the pool nor the record, and its filename serves for nothing beyond
       the null test. It gets null when no record is stored in the block. */
    if (mode == KX_MEM_READER) {
      if (cb->m_data == NULL)
        KX_TRACE_ERROR("KxRTUInit: Got database null pointer in RTU's control block in READER shared mode.");
      return (KxRTU*)cb->m_data;
    }
    /* The reset gives up all that the pool held, including an earlier update built there, so
       nothing may still point into it. Making the pool current next lets the record and the
       allocations of KxRTUSetup come from it. */
    KxCEMemoryPoolReset(&cb->m_pool);
    KxCEMemoryPoolSet(&cb->m_pool);
    rtu = (KxRTU*)KxCallocO(1, sizeof *rtu);
    /* A null result is stored too, so the block does not go on pointing at a record that the reset
       has discarded. */
    cb->m_data = rtu;
    if (rtu == NULL) {
      KX_TRACE_ERROR("KxRTUInit: Failed to allocate memory for RTU from shared memory.");
      KxCEMemoryPoolSet(previous);
      return NULL;
    }
  }
  /* A standalone record is freed. In a shared block m_data is cleared instead, so that a reader
     finds null rather than a half-built record, and the memory waits for the next reset. */
  if (KxRTUSetup(rtu, filename) != KX_ERROR_SUCCESS) {
    if (mode == KX_MEM_STANDALONE) {
      KxRTUDestroy(rtu);
    } else {
      KxCESharedMemoryCB* cb = KxCESharedMemoryGetCurrentRTUControlBlock(rtu);
      if (cb != NULL) cb->m_data = NULL;
    }
    rtu = NULL;
  }
  KxCEMemoryPoolSet(previous);
  return rtu;
}

/* The encryption setting enters the handle here, so a change to m_isEncrypted takes effect only
   through a new handle. When the open fails, the initialised handle is left for the caller to
   destroy. */
static KX_ERROR_CODE OpenFile(KxRTU* self, const char* filename, KxFileHandle* file) {
  KxFileHandleCreate(file);
  if (KxFileHandleInit(file, KxCategorizationEngineGetDbBufferSize(), (uint8_t)self->m_data.m_isEncrypted) == NULL)
    return KX_ERROR_FAILED_ALLOCATION;
  KX_ERROR_CODE rc = file->m_vt.m_Open(file->m_filePtr, filename, "rb");
  if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxRTUPreLoad: Failed to open RTU file %s.", filename);
  return rc;
}

/* A version-7 header is magic, checksum, then the database info that yields the version. A
   version-6 header is magic, version and sequence, 4 bytes each, with the regular-expression list
   starting at byte 12. The caller destroys the handle whatever the result. */
KX_URLDB_API KX_ERROR_CODE KxRTUPreLoad(KxRTU* self, const char* filename, KxFileHandle* file) {
  if (self == NULL || filename == NULL || file == NULL) return KX_ERROR_NULL_POINTER;
  /* The engine's setting is the first guess; the retry below may flip it, and the flipped value
     then stays in the record. */
  self->m_data.m_isEncrypted = (char)KxCategorizationEngineIsDatabaseEncrypted();
  for (int attempt = 0;; ++attempt) {
    KX_ERROR_CODE rc = OpenFile(self, filename, file);
    if (rc != KX_ERROR_SUCCESS) return rc;
    if ((rc = file->m_vt.m_ReadULong(file->m_filePtr, &self->m_data.m_magic)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxRTUPreLoad: Failed to read RTU version identifier.");
      return rc;
    }
    if (self->m_data.m_magic == KXDB_MAGIC_NUMBER_V7) {
      if ((rc = file->m_vt.m_ReadULong(file->m_filePtr, &self->m_data.m_checksum)) != KX_ERROR_SUCCESS) {
        KX_TRACE_ERROR("KxRTUPreLoad: Failed to read RTU CRC32 check summ.");
        return rc;
      }
      if ((rc = KxDatabaseDataGetInfo(&self->m_data, file, &self->m_version, NULL, NULL, NULL)) != 0) {
        KX_TRACE_ERROR("KxRTUPreLoad: Failed to get RTU database info.");
        return rc;
      }
      self->m_sequence = 0;
      self->m_data.m_version = self->m_version;
      return KX_ERROR_SUCCESS;
    }
    if (self->m_data.m_magic == KXDB_MAGIC_NUMBER_V6) {
      if ((rc = file->m_vt.m_ReadULong(file->m_filePtr, &self->m_version)) != KX_ERROR_SUCCESS) {
        KX_TRACE_ERROR("KxRTUPreLoad: Failed to read RTU version identifier.");
        return rc;
      }
      if ((rc = file->m_vt.m_ReadULong(file->m_filePtr, &self->m_sequence)) != KX_ERROR_SUCCESS) {
        KX_TRACE_ERROR("KxRTUPreLoad: Failed to read RTU sequence.");
        return rc;
      }
      self->m_data.m_version = self->m_version;
      return KX_ERROR_SUCCESS;
    }
    /* A file read with the wrong encryption setting shows a magic that matches neither version. An
       internal integration gets one more try: if attempt 0 ran with 1, attempt 1 runs with 0, and
       a second mismatch ends in the error. The handle goes first because OpenFile creates it anew. */
    if (KxCategorizationEngineIsInternalIntegration() && attempt == 0) {
      self->m_data.m_isEncrypted = (char)!self->m_data.m_isEncrypted;
      KxFileHandleDestroy(file);
      continue;
    }
    KX_TRACE_ERROR("KxRTUPreLoad: Invalid RTU DB magic number");
    self->m_data.m_version = self->m_version;
    return KX_ERROR_DB_MAGIC_NUMBER;
  }
}

static KX_ERROR_CODE LoadVersion7(KxRTU* self, KxFileHandle* file) {
  KxDatabaseData* data = &self->m_data;
  /* The 8 skips the two 4-byte values KxRTUPreLoad has read, the magic and the checksum itself.
     The check comes before any index is built from the file's contents. */
  if (KxCategorizationEngineGetCRC32Validation() &&
      file->m_vt.m_CRC32Check(file->m_filePtr, 8) != data->m_checksum) {
    KX_TRACE_ERROR("KxRTULoad: Invalid CRC32 checksum for RTU file.");
    return KX_ERROR_CRC;
  }
  KX_ERROR_CODE rc = KxDatabaseDataSetupFunctionPointers(data);
  if (rc == KX_ERROR_SUCCESS) rc = KxDatabaseDataInitIndexes(data);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxRTULoad: Failed to initialize RTU indexes.");
    return rc;
  }
  if ((rc = KxDatabaseDataIndex(data, file, 1, 0)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxRTULoad: Failed to load RTU.");
    return rc;
  }
  rc = KxRegExListLoadFromDatabaseData(self->m_regex, data, file);
  /* An update without regular expressions is valid: the list keeps the empty state given by
     KxRTUSetup, and the load succeeds with an audit message. */
  if (rc == KX_ERROR_REGEX_HEADER_NOT_FOUND) {
    KX_TRACE_AUDIT("KxDatabaseLoad: Regex header not found in %s.", data->m_filename);
    return KX_ERROR_SUCCESS;
  }
  if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxRTULoad: Failed to load RTU RegEx data.");
  return rc;
}

/* The pool current at the start is current again at the end: the caller may
 * still be allocating this update's memory from the update's slot. */
KX_URLDB_API KX_ERROR_CODE KxRTULoad(KxRTU* self) {
  if (self == NULL) {
    KX_TRACE_ERROR("KxRTULoad: Null pointer passed for RTU.");
    return KX_ERROR_NULL_POINTER;
  }
  const char* name = self->m_data.m_filename;
  if (name == NULL) {
    KX_TRACE_ERROR("KxRTULoad: Null pointer passed for RTU's filename.");
    return KX_ERROR_NULL_POINTER;
  }
  if (!KxFileSystemExists(name)) {
    KX_TRACE_ERROR("KxRTULoad: File %s does not exist", name);
    return KX_ERROR_FILE;
  }
  KxCEMemoryPool* pool = g_memoryPool;
  KxFileHandle file;
  /* Makes the destroy below valid even if KxRTUPreLoad returns before it has touched the handle. */
  KxFileHandleCreate(&file);
  /* A load that fails before the header is read reports 0 and 0, not the numbers of an earlier
     load. A later failure, such as a bad checksum, leaves the new file's version in place. */
  self->m_version = 0;
  self->m_sequence = 0;
  KxTraceDebug("Loading RTU file %s", name);
  KX_ERROR_CODE rc = KxRTUPreLoad(self, name, &file);
  if (rc == KX_ERROR_SUCCESS && self->m_data.m_magic == KXDB_MAGIC_NUMBER_V7) {
    rc = LoadVersion7(self, &file);
  } else if (rc == KX_ERROR_SUCCESS) {
    rc = KxRegExListLoadFromFileHandle(self->m_regex, &file);
    if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxRTULoad: Failed to load RTU regex list.");
  }
  KxFileHandleDestroy(&file);
  KxCEMemoryPoolSet(pool);
  return rc;
}

/* Nothing records which kind of lock was taken, so KxRTUUnlock must be given the same writeLock
   value. Only 1 selects the write side; 2, for example, takes the read lock. */
KX_URLDB_API void KxRTULock(KxRTU* self, uint8_t writeLock) {
  if (self == NULL || self->m_lock == NULL) return;
  if (writeLock == 1)
    KxReadWriteLockLockWrite(self->m_lock);
  else
    KxReadWriteLockLockRead(self->m_lock);
}

KX_URLDB_API void KxRTUUnlock(KxRTU* self, uint8_t writeLock) {
  if (self == NULL || self->m_lock == NULL) return;
  if (writeLock == 1)
    KxReadWriteLockUnlockWrite(self->m_lock);
  else
    KxReadWriteLockUnlockRead(self->m_lock);
}

/* Needs a handle that is already initialised, since it goes straight through m_vt, and unlike
   KxRTUPreLoad it reads no header. */
KX_ERROR_CODE KxRTUFileOpen(KxRTU* self, KxFileHandle* file) {
  if (self == NULL || file == NULL) return KX_ERROR_NULL_POINTER;
  KX_ERROR_CODE rc = file->m_vt.m_Open(file->m_filePtr, self->m_data.m_filename, "rb");
  if (rc != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxDatabaseHandleRTUFileOpen: Failed to open rtu file %s.",
                   self->m_data.m_filename ? self->m_data.m_filename : "");
  return rc;
}

KX_ERROR_CODE KxRTUIndexFileOpen(KxRTU* self, KxFileHandle* file) {
  if (self == NULL || file == NULL) return KX_ERROR_NULL_POINTER;
  uint8_t exists = 0;
  KX_ERROR_CODE rc = KxHostIndexV7OpenFile(&self->m_data, file, NULL, 0, "rb", &exists);
  if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxDatabaseHandleRTUIndexFileOpen: Failed to open rtu index file.");
  return rc;
}

KX_URLDB_API void KxRTUGetVersionInfo(const KxRTU* self, uint32_t* version, uint32_t* sequence) {
  if (version != NULL) *version = self != NULL ? self->m_version : 0;
  if (sequence != NULL) *sequence = self != NULL ? self->m_sequence : 0;
}

/* n is the length without the NUL, so n + 1 bytes must fit: "5021" fails with size 4 and succeeds
   with 5. The sign is tested before the cast, which would turn a negative n into a huge length. */
static uint32_t Print(const char* text, int n, char* buffer, uint32_t size) {
  if (buffer == NULL || n < 0 || (uint32_t)n + 1 > size) return 0;
  memcpy(buffer, text, (size_t)n + 1);
  return (uint32_t)n;
}

KX_URLDB_API uint32_t KxRTUPrintVersion(uint32_t version, uint32_t sequence, char* buffer, uint32_t size) {
  /* Two 32-bit numbers need at most 10 + 1 + 10 characters and a NUL, 22 bytes, so the text is not
     cut short and Print can copy n + 1 bytes from it. */
  char text[32];
  return Print(text, snprintf(text, sizeof text, "%u.%u", version, sequence), buffer, size);
}

KX_URLDB_API uint32_t KxRTUPrintVersionV7(uint32_t version, char* buffer, uint32_t size) {
  char text[32];
  return Print(text, snprintf(text, sizeof text, "%u", version), buffer, size);
}

/* The magic picks the form, so the header must have been read before this is called. */
KX_URLDB_API uint32_t KxRTUGetVersion(const KxRTU* self, char* buffer, uint32_t size) {
  if (self == NULL) {
    KX_TRACE_ERROR("KxRTUGetVersion: RTU is null.");
    return 0;
  }
  if (self->m_data.m_magic == KXDB_MAGIC_NUMBER_V7) return KxRTUPrintVersionV7(self->m_version, buffer, size);
  return KxRTUPrintVersion(self->m_version, self->m_sequence, buffer, size);
}

KX_URLDB_API KX_ERROR_CODE KxRTUGetFileVersion(const char* filename, char* buffer, uint32_t size) {
  /* This record lives on the stack and skips KxRTUSetup, so it has no lock and no initialised
     list. It must not be passed to KxRTUDestroy, which would free it. */
  KxRTU rtu;
  memset(&rtu, 0, sizeof rtu);
  KxFileHandle file;
  KxFileHandleCreate(&file);
  KX_ERROR_CODE rc = KxRTUPreLoad(&rtu, filename, &file);
  KxFileHandleDestroy(&file);
  if (rc != KX_ERROR_SUCCESS) return rc;
  /* A null buffer ends in the same error, because Print answers 0 for it as well. */
  return KxRTUGetVersion(&rtu, buffer, size) != 0 ? KX_ERROR_SUCCESS : KX_ERROR_NOT_ENOUGH_SPACE;
}
