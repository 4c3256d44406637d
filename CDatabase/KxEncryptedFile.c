/*
 * Gives random access to a Blowfish-enciphered file through one plaintext buffer per file, and
 * holds the two keys and the cipher that such files share. The buffer covers the stretch around
 * m_currentFilePos; when the position leaves it, FlushAt enciphers changed bytes back to m_file
 * before FillAt reads and deciphers the next stretch. Keys are loaded from their settings on first
 * use. The cipher must be set up before a buffer is filled or flushed, and files with changes must
 * be closed before KxEncryptedFileGlobalDestroy.
 */
#include "KxEncryptedFile.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../Platform/DbKey/KxDefaultDbKey.h"
#include "KxMemory.h"
#include "KxTrace.h"

enum { kDefaultBufferSize = 1024, kMaxKey = 72 };

KxCipher g_cipher;

/* The categorisation-engine key's default. */
static const uint8_t kDefaultEngineKey[16] = {0x3c, 0xa9, 0x17, 0x62, 0xd5, 0x0e, 0x8b, 0x44,
                                              0xf1, 0x2d, 0x96, 0x7a, 0x58, 0xe3, 0x0b, 0xc6};

typedef struct {
  uint8_t bytes[kMaxKey];
  uint32_t length;
} KeyCopy;

static KeyCopy s_serverKey, s_engineKey;
/* Set once both keys are in place; while it is 0, KeyOf loads them before handing one out. */
static int s_keysLoaded;

/* Writes through a volatile pointer because a compiler may drop a plain memset on memory that is
   not read again, which would leave key bytes behind. */
static void Wipe(void* p, size_t n) {
  volatile uint8_t* v = (volatile uint8_t*)p;
  while (n--) *v++ = 0;
}

/* Fills out with the bytes of the file that the setting names, or with the fallback when the
   setting is unset or empty. The bytes are taken as stored, so a trailing newline is part of the
   key. On failure out stays zeroed with length 0. */
static KX_ERROR_CODE LoadKey(const char* setting, const uint8_t* fallback, uint32_t fallbackLength, KeyCopy* out) {
  Wipe(out, sizeof *out);
  const char* path = getenv(setting);
  if (path == NULL || path[0] == '\0') {
    memcpy(out->bytes, fallback, fallbackLength);
    out->length = fallbackLength;
    return KX_ERROR_SUCCESS;
  }
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    KX_TRACE_ERROR("KxEncryptedFileLoadKeys: Cannot read the key file named by %s. Error: %d", setting, errno);
    return KX_ERROR_FILE;
  }
  /* One byte more than the longest key, so a file that is too long shows itself: a 73-byte file
     gives n = 73, which the check below refuses. */
  uint8_t buffer[kMaxKey + 1];
  size_t n = fread(buffer, 1, sizeof buffer, f);
  int failed = ferror(f);
  fclose(f);
  if (failed || n == 0 || n > kMaxKey) {
    Wipe(buffer, sizeof buffer);
    KX_TRACE_ERROR("KxEncryptedFileLoadKeys: The key file named by %s must hold 1 to 72 bytes.", setting);
    return KX_ERROR_FILE;
  }
  memcpy(out->bytes, buffer, n);
  out->length = (uint32_t)n;
  /* The stack copy is wiped on this path too, so that the key remains in out alone. */
  Wipe(buffer, sizeof buffer);
  return KX_ERROR_SUCCESS;
}

/* Loads both keys or neither: if one setting fails, the other key is wiped as well and
   s_keysLoaded stays 0, so the next KeyOf call tries again. */
KX_ERROR_CODE KxEncryptedFileLoadKeys(void) {
  s_keysLoaded = 0;
  KX_ERROR_CODE rc = LoadKey(KX_DB_KEY_SETTING, kx_default_db_key, sizeof kx_default_db_key, &s_serverKey);
  if (rc == KX_ERROR_SUCCESS)
    rc = LoadKey(KX_CE_KEY_SETTING, kDefaultEngineKey, sizeof kDefaultEngineKey, &s_engineKey);
  if (rc != KX_ERROR_SUCCESS) {
    Wipe(&s_serverKey, sizeof s_serverKey);
    Wipe(&s_engineKey, sizeof s_engineKey);
    return rc;
  }
  s_keysLoaded = 1;
  return KX_ERROR_SUCCESS;
}

/* Returns a pointer into the static key copy, not a new buffer. The bytes change when the keys are
   reloaded and become zero in KxEncryptedFileGlobalDestroy, so callers should not hold on to it
   across those calls. length may be null. */
static const uint8_t* KeyOf(const KeyCopy* key, uint32_t* length) {
  if (!s_keysLoaded && KxEncryptedFileLoadKeys() != KX_ERROR_SUCCESS) return NULL;
  if (length) *length = key->length;
  return key->bytes;
}

const uint8_t* KxEncryptedFileGetServerKey(uint32_t* length) { return KeyOf(&s_serverKey, length); }
const uint8_t* KxEncryptedFileGetEngineKey(uint32_t* length) { return KeyOf(&s_engineKey, length); }

/* A second call with another key also succeeds but leaves the first key schedule in force;
   changing the key takes a KxEncryptedFileGlobalDestroy first. */
KX_URLDB_API KX_ERROR_CODE KxEncryptedFileInitCipher(const uint8_t* key, uint32_t length) {
  return KxCipherInit(&g_cipher, key, length);
}

/* FlushAt enciphers with g_cipher, so a file that still has unwritten changes must be closed
   before this runs. */
void KxEncryptedFileGlobalDestroy(void) {
  KxCipherDestroy(&g_cipher);
  Wipe(&s_serverKey, sizeof s_serverKey);
  Wipe(&s_engineKey, sizeof s_engineKey);
  s_keysLoaded = 0;
}

KX_ERROR_CODE KxEncryptedFileInit(KxEncryptedFile* file, KxFile* plain, uint32_t bufferSize) {
  if (file == NULL) return KX_ERROR_NULL_POINTER;
  /* A process that wants the server key must call KxEncryptedFileInitCipher before its first file
     is initialised; otherwise the engine key is fixed here for all files. */
  if (!g_cipher.m_initialized) {
    uint32_t length = 0;
    const uint8_t* key = KxEncryptedFileGetEngineKey(&length);
    if (key == NULL) return KX_ERROR_FILE;
    KX_ERROR_CODE rc = KxCipherInit(&g_cipher, key, length);
    if (rc != KX_ERROR_SUCCESS) return rc;
  }
  /* Clears the record without freeing anything, so a record that already owns buffers must go
     through KxEncryptedFileDestroy first. */
  memset(file, 0, sizeof *file);
  if (bufferSize == 0) bufferSize = kDefaultBufferSize;
  /* Adding 7 to a larger value would wrap around and round the size down to 0. */
  if (bufferSize > UINT32_MAX - 7) return KX_ERROR_INVALID_PARAMETER;
  /* With a multiple of 8, no cipher block is split between two buffers and rounding a partial read
     up stays inside the buffer. For example, 1020 becomes 1024 and 1025 becomes 1032. */
  bufferSize = (bufferSize + 7u) & ~7u;
  file->m_file = plain;
  file->m_bufferSize = bufferSize;
  file->m_buffer = (uint8_t*)KxCallocHeapO(1, bufferSize);
  file->m_encryptedBuffer = (uint8_t*)KxCallocHeapO(1, bufferSize);
  if (file->m_buffer == NULL || file->m_encryptedBuffer == NULL) {
    KxFreeHeapO(file->m_buffer);
    KxFreeHeapO(file->m_encryptedBuffer);
    file->m_buffer = file->m_encryptedBuffer = NULL;
    return KX_ERROR_FAILED_ALLOCATION;
  }
  return KX_ERROR_SUCCESS;
}

/* Buffers lie at fixed multiples of the buffer size: with 64-byte buffers, position 100 belongs to
   the one that starts at 64. */
static uint32_t BufferStart(const KxEncryptedFile* f, uint32_t pos) { return pos - pos % f->m_bufferSize; }

/* Reads and deciphers the buffer that holds `pos`. */
static KX_ERROR_CODE FillAt(KxEncryptedFile* f, uint32_t pos) {
  uint32_t start = BufferStart(f, pos);
  /* From here on unwritten changes are forgotten, so callers flush first. */
  f->m_realDataSize = 0;
  f->m_dirty = 0;
  /* A position exactly at the end on a buffer boundary is valid and gets an empty zeroed buffer.
     This is how an empty file opens and how a seek to the end works when the size is a multiple of
     the buffer size. */
  if (start >= f->m_fileSize) {
    memset(f->m_buffer, 0, f->m_bufferSize);
    if (start == f->m_fileSize) return KX_ERROR_SUCCESS;
    KX_TRACE_ERROR("KxEncryptedFileFill: Block size is bigger than file size.");
    return KX_ERROR_INVALID_PARAMETER;
  }
  KX_ERROR_CODE rc = KxFileSeek(f->m_file, start, SEEK_SET);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxEncryptedFileFill: File seek failed.");
    return rc;
  }
  int n = KxFileRead(f->m_file, KX_FILE_CURRENT_POSITION, f->m_buffer, f->m_bufferSize);
  uint32_t got = n > 0 ? (uint32_t)n : 0;
  /* A short read leaves old bytes behind the new ones; zeroing them also gives the last cipher
     block defined contents if the file ends inside it. */
  memset(f->m_buffer + got, 0, f->m_bufferSize - got);
  f->m_realDataSize = got;
  KxCipherDecryptBlock(&g_cipher, f->m_buffer, (got + 7u) & ~7u);
  if (got == 0) {
    KX_TRACE_ERROR("KxEncryptedFileFill: Failed to read from file.");
    return KX_ERROR_READ_FILE;
  }
  return KX_ERROR_SUCCESS;
}

/* Writes back the buffer that starts at `start` when dirty. */
static KX_ERROR_CODE FlushAt(KxEncryptedFile* f, uint32_t start) {
  if (!f->m_dirty) return KX_ERROR_SUCCESS;
  f->m_dirty = 0;
  uint32_t count = f->m_bufferSize;
  /* The sum is taken in 64 bits because a buffer near the 4 GB limit would wrap in 32. The last
     buffer is cut to its data and padded to a whole block: with 13 bytes in the file, data is 13,
     count 16 and three zero bytes follow. m_fileSize stays 13 until the file is opened again, when
     it becomes 16. */
  if (start + (uint64_t)f->m_bufferSize > f->m_fileSize) {
    uint32_t data = f->m_fileSize > start ? f->m_fileSize - start : 0;
    count = (data + 7u) & ~7u;
    if (count > f->m_bufferSize) count = f->m_bufferSize;
    memset(f->m_buffer + data, 0, count - data);
  }
  if (count == 0) return KX_ERROR_SUCCESS;
  if (KxFileSeek(f->m_file, start, SEEK_SET) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxEncryptedFileFlushEx: KxFileSeek failed.");
    return KX_ERROR_SEEK_FILE;
  }
  /* Enciphering works on a copy, so m_buffer keeps its plaintext and can be read or changed
     further after the flush. */
  memcpy(f->m_encryptedBuffer, f->m_buffer, count);
  KxCipherEncryptBlock(&g_cipher, f->m_encryptedBuffer, count);
  if (KxFileWriteExactly(f->m_file, f->m_encryptedBuffer, count) != KX_ERROR_SUCCESS ||
      KxFileFlush(f->m_file) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxEncryptedFileFlushEx: Failed to write to the file.");
    return KX_ERROR_WRITE_FILE;
  }
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxEncryptedFileFill(KxEncryptedFile* f) {
  if (f == NULL) return KX_ERROR_NULL_POINTER;
  return FillAt(f, f->m_currentFilePos);
}

/* Writes the buffer at the current position now. Read and Write flush a buffer when they reach its
   end, so the position still points into the one that may hold changes. */
KX_ERROR_CODE KxEncryptedFileFlushEx(KxEncryptedFile* f) {
  if (f == NULL) return KX_ERROR_NULL_POINTER;
  return FlushAt(f, BufferStart(f, f->m_currentFilePos));
}

KX_ERROR_CODE KxEncryptedFileFlush(KxEncryptedFile* f) {
  (void)f;
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxEncryptedFileOpen(KxEncryptedFile* f, const char* name, const char* mode) {
  if (f == NULL || mode == NULL || f->m_file == NULL) return KX_ERROR_NULL_POINTER;
  /* Text mode may translate line ends on some platforms, which would corrupt enciphered bytes. */
  if (strchr(mode, 'b') == NULL) {
    KX_TRACE_ERROR("KxEncryptedFileOpen: Mode for KxEncryptedFileOpen must include binary.");
    return KX_ERROR_INVALID_PARAMETER;
  }
  KX_ERROR_CODE rc = KxFileOpen(f->m_file, name, mode);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxEncryptedFileOpen: Failed to open file %s", name ? name : "");
    return rc;
  }
  /* This is the stored size, so any padding counts as data from here on. */
  if ((rc = KxFileGetSize(f->m_file, &f->m_fileSize)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxEncryptedFileOpen: KxFileGetSize failed.");
    KxFileClose(f->m_file);
    return rc;
  }
  f->m_currentFilePos = 0;
  f->m_dirty = 0;
  f->m_realDataSize = 0;
  /* Set by "w" modes and not by "r+b"; it makes each seek flush and refill, even inside the same
     buffer. */
  f->m_write = strchr(mode, 'w') != NULL;
  if (f->m_write) {
    memset(f->m_buffer, 0, f->m_bufferSize);
    return KX_ERROR_SUCCESS;
  }
  if ((rc = FillAt(f, 0)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxEncryptedFileOpen: KxEncryptedFileFill failed.");
    KxFileClose(f->m_file);
    return rc;
  }
  return KX_ERROR_SUCCESS;
}

/* Flushes before closing, since the last buffer usually has not reached its end and so has not
   been written yet. */
KX_ERROR_CODE KxEncryptedFileClose(KxEncryptedFile* f) {
  if (f == NULL || f->m_file == NULL) return KX_ERROR_NULL_POINTER;
  if (KxFileIsOpen(f->m_file)) KxEncryptedFileFlushEx(f);
  return KxFileClose(f->m_file);
}

/* Closing comes first because the final flush needs both buffers. The plain KxFile is closed but
   not freed, and just m_buffer is wiped, as the other one holds enciphered bytes. */
void KxEncryptedFileDestroy(KxEncryptedFile* f) {
  if (f == NULL) return;
  if (f->m_file != NULL) KxEncryptedFileClose(f);
  if (f->m_buffer) Wipe(f->m_buffer, f->m_bufferSize);
  KxFreeHeapO(f->m_buffer);
  KxFreeHeapO(f->m_encryptedBuffer);
  f->m_buffer = f->m_encryptedBuffer = NULL;
}

/* Tells whether the record is set up, not whether a file is open. */
int KxEncryptedFileIsValid(KxEncryptedFile* f) {
  return f != NULL && f->m_file != NULL && f->m_buffer != NULL && f->m_encryptedBuffer != NULL;
}

KX_ERROR_CODE KxEncryptedFileTell(KxEncryptedFile* f, uint32_t* position) {
  if (f == NULL || position == NULL) return KX_ERROR_INVALID_PARAMETER;
  *position = f->m_currentFilePos;
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxEncryptedFileSeek(KxEncryptedFile* f, uint32_t offset, int whence) {
  if (f == NULL) return KX_ERROR_NULL_POINTER;
  /* 64 bits keep the sum from wrapping. Offsets are unsigned, so SEEK_CUR moves forward and
     SEEK_END accepts nothing but 0: at position 100, an offset of -4 passed as uint32_t gives
     4294967392 and is refused. */
  uint64_t target;
  switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = (uint64_t)f->m_currentFilePos + offset; break;
    case SEEK_END: target = (uint64_t)f->m_fileSize + offset; break;
    default:
      KX_TRACE_ERROR("KxEncryptedFileSeek: Invalid whence argument.");
      return KX_ERROR_INVALID_PARAMETER;
  }
  if (target > f->m_fileSize) {
    KX_TRACE_ERROR("KxEncryptedFileSeek: Invalid offset %u of %u.", (unsigned)target, f->m_fileSize);
    return KX_ERROR_INVALID_PARAMETER;
  }
  uint32_t oldStart = BufferStart(f, f->m_currentFilePos), newStart = BufferStart(f, (uint32_t)target);
  int sameBuffer = oldStart == newStart;
  if (!sameBuffer || f->m_write) {
    /* Must come before the position changes and FillAt reuses the buffer, or the changes in it
       would be lost. */
    if (FlushAt(f, oldStart) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxEncryptedFileSeek: KxEncryptedFileFlushEx failed.");
      return KX_ERROR_FLUSH_FILE;
    }
  }
  f->m_currentFilePos = (uint32_t)target;
  if (!sameBuffer || f->m_write) {
    KX_ERROR_CODE rc = FillAt(f, f->m_currentFilePos);
    if (rc != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxEncryptedFileSeek: KxEncryptedFileFill failed.");
      return rc;
    }
  }
  return KX_ERROR_SUCCESS;
}

/* Returns the number of bytes copied, which is short or 0 at the end of the file, or a negated
   error code. KX_FILE_CURRENT_POSITION as offset continues without a seek. */
int KxEncryptedFileRead(KxEncryptedFile* f, uint32_t offset, void* buffer, uint32_t length) {
  if (f == NULL || buffer == NULL) return -KX_ERROR_NULL_POINTER;
  if (offset != KX_FILE_CURRENT_POSITION) {
    KX_ERROR_CODE rc = KxEncryptedFileSeek(f, offset, SEEK_SET);
    if (rc != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxEncryptedFileRead: KxEncryptedFileSeek failed.");
      return -rc;
    }
  }
  uint32_t copied = 0;
  while (copied < length && f->m_currentFilePos < f->m_fileSize) {
    uint32_t in = f->m_currentFilePos % f->m_bufferSize;
    /* Without this stop the subtraction below would wrap and the copy would run past the buffer. */
    if (in >= f->m_realDataSize) break; /* nothing more came from the file */
    uint32_t n = f->m_realDataSize - in;
    if (n > length - copied) n = length - copied;
    /* After a flush and refill the buffer can hold up to 7 padding bytes beyond m_fileSize; they
       must not be handed out as data. */
    if (n > f->m_fileSize - f->m_currentFilePos) n = f->m_fileSize - f->m_currentFilePos;
    memcpy((uint8_t*)buffer + copied, f->m_buffer + in, n);
    copied += n;
    f->m_currentFilePos += n;
    if (f->m_currentFilePos % f->m_bufferSize == 0 && f->m_currentFilePos < f->m_fileSize) {
      /* The position has already moved to the next buffer, so the one to write back starts one
         buffer size earlier. */
      KX_ERROR_CODE rc = FlushAt(f, f->m_currentFilePos - f->m_bufferSize);
      if (rc == KX_ERROR_SUCCESS) rc = FillAt(f, f->m_currentFilePos);
      if (rc != KX_ERROR_SUCCESS) return copied < length ? (int)copied : -rc;
    }
  }
  return (int)copied;
}

KX_ERROR_CODE KxEncryptedFileReadExactly(KxEncryptedFile* f, void* buffer, uint32_t length) {
  int n = KxEncryptedFileRead(f, KX_FILE_CURRENT_POSITION, buffer, length);
  if (n < 0) {
    KX_TRACE_ERROR("KxEncryptedFileReadExactly: KxEncryptedFileFill failed.");
    return -n;
  }
  if ((uint32_t)n < length) {
    KX_TRACE_ERROR("KxEncryptedFileReadExactly: Read %d of %u bytes.", n, length);
    return KX_ERROR_READ_FILE;
  }
  return KX_ERROR_SUCCESS;
}

/* Assembles up to 8 bytes, high byte first: 00 00 01 02 gives 258. value is left untouched on
   failure. */
static KX_ERROR_CODE ReadBigEndian(KxEncryptedFile* f, int bytes, uint64_t* value) {
  uint8_t b[8];
  KX_ERROR_CODE rc = KxEncryptedFileReadExactly(f, b, (uint32_t)bytes);
  if (rc != KX_ERROR_SUCCESS) return rc;
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[i];
  *value = v;
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxEncryptedFileReadULong(KxEncryptedFile* f, uint32_t* value) {
  uint64_t v;
  KX_ERROR_CODE rc = ReadBigEndian(f, 4, &v);
  if (rc == KX_ERROR_SUCCESS) *value = (uint32_t)v;
  return rc;
}

KX_ERROR_CODE KxEncryptedFileReadUShort(KxEncryptedFile* f, uint16_t* value) {
  uint64_t v;
  KX_ERROR_CODE rc = ReadBigEndian(f, 2, &v);
  if (rc == KX_ERROR_SUCCESS) *value = (uint16_t)v;
  return rc;
}

KX_ERROR_CODE KxEncryptedFileReadUInt64(KxEncryptedFile* f, uint64_t* value) { return ReadBigEndian(f, 8, value); }

/* Copies into the buffer and writes to the file just when a buffer is full; the rest waits for a
   seek, KxEncryptedFileFlushEx or Close. Errors come back negated. */
int KxEncryptedFileWrite(KxEncryptedFile* f, const void* buffer, uint32_t length) {
  if (f == NULL || buffer == NULL) return -KX_ERROR_NULL_POINTER;
  uint32_t written = 0;
  while (written < length) {
    if (f->m_currentFilePos == UINT32_MAX) return -KX_ERROR_WRITE_FILE; /* 32-bit sizes */
    uint32_t in = f->m_currentFilePos % f->m_bufferSize;
    uint32_t n = f->m_bufferSize - in;
    if (n > length - written) n = length - written;
    /* Keeps position and size from wrapping past 32 bits; the next round then fails at the check
       above. */
    if (n > UINT32_MAX - f->m_currentFilePos) n = UINT32_MAX - f->m_currentFilePos;
    memcpy(f->m_buffer + in, (const uint8_t*)buffer + written, n);
    f->m_dirty = 1;
    /* Lets a later read in the same buffer reach the bytes just written. */
    if (in + n > f->m_realDataSize) f->m_realDataSize = in + n;
    written += n;
    f->m_currentFilePos += n;
    if (f->m_currentFilePos > f->m_fileSize) f->m_fileSize = f->m_currentFilePos;
    if (f->m_currentFilePos % f->m_bufferSize == 0) {
      KX_ERROR_CODE rc = FlushAt(f, f->m_currentFilePos - f->m_bufferSize);
      if (rc != KX_ERROR_SUCCESS) return -rc;
      if (f->m_currentFilePos < f->m_fileSize) {
        /* Keep the following buffer's existing bytes. */
        if (FillAt(f, f->m_currentFilePos) != KX_ERROR_SUCCESS) return 0;
      } else {
        /* Past the old end there is nothing to read back, so the bytes just flushed are cleared
           instead of staying as contents of the next buffer. */
        memset(f->m_buffer, 0, f->m_bufferSize);
        f->m_realDataSize = 0;
      }
    }
  }
  return (int)written;
}

/* A negative count carries the code from KxEncryptedFileWrite; a short one arises when refilling
   the next buffer failed, which Write reports as 0. */
KX_ERROR_CODE KxEncryptedFileWriteExactly(KxEncryptedFile* f, const void* buffer, uint32_t length) {
  int n = KxEncryptedFileWrite(f, buffer, length);
  if (n < 0) {
    KX_TRACE_ERROR("KxEncryptedFileWriteExactly: KxEncryptedFileFlushEx failed.");
    return -n;
  }
  if ((uint32_t)n < length) {
    KX_TRACE_ERROR("KxEncryptedFileWriteExactly: KxEncryptedFileFill failed.");
    return KX_ERROR_WRITE_FILE;
  }
  return KX_ERROR_SUCCESS;
}

static KX_ERROR_CODE WriteBigEndian(KxEncryptedFile* f, uint64_t v, int bytes) {
  uint8_t b[8];
  /* Fills from the last byte backwards while v shifts down, the reverse of ReadBigEndian: 258 in
     four bytes becomes 00 00 01 02. */
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) b[i] = (uint8_t)v;
  return KxEncryptedFileWriteExactly(f, b, (uint32_t)bytes);
}

KX_ERROR_CODE KxEncryptedFileWriteULong(KxEncryptedFile* f, uint32_t value) { return WriteBigEndian(f, value, 4); }
KX_ERROR_CODE KxEncryptedFileWriteUShort(KxEncryptedFile* f, uint16_t value) { return WriteBigEndian(f, value, 2); }
KX_ERROR_CODE KxEncryptedFileWriteUInt64(KxEncryptedFile* f, uint64_t value) { return WriteBigEndian(f, value, 8); }
