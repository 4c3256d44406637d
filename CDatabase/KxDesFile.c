/*
 * Reads DES-chunked data as a plain byte stream. KxDesFileRead drains the current chunk through
 * KxDesFileReadFromChunk and calls KxDesFileReadNextChunk when it is used up; that one reads,
 * deciphers and checks a whole chunk in m_buffer. m_bufferPos and m_dataSize carry the state
 * between calls, and bytes are left while the first is below the second.
 */
#include "KxDesFile.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../Platform/DbKey/KxDefaultDbKey.h"
#include "KxChecksum.h"
#include "KxDes.h"
#include "KxMemory.h"
#include "KxTrace.h"

/* The volatile pointer keeps the compiler from dropping writes to memory that is not read again. */
static void Wipe(void* p, size_t n) {
  volatile uint8_t* v = (volatile uint8_t*)p;
  while (n--) *v++ = 0;
}

/* The built-in key serves only when the setting is absent or empty; a named file that cannot be
   used is an error. */
KX_ERROR_CODE KxDesFileLoadKey(uint8_t key[8]) {
  const char* path = getenv(KX_DES_KEY_SETTING);
  if (path == NULL || path[0] == '\0') {
    memcpy(key, kx_default_des_key, 8);
    return KX_ERROR_SUCCESS;
  }
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    KX_TRACE_ERROR("KxDesFileLoadKey: Cannot read the key file named by %s. Error: %d", KX_DES_KEY_SETTING, errno);
    return KX_ERROR_FILE;
  }
  /* One byte more than a key, so a longer file shows: 12 bytes give n = 9 and are refused. */
  uint8_t buffer[9];
  size_t n = fread(buffer, 1, sizeof buffer, f);
  fclose(f);
  if (n != 8) {
    Wipe(buffer, sizeof buffer);
    KX_TRACE_ERROR("KxDesFileLoadKey: The key file named by %s must hold 8 bytes.", KX_DES_KEY_SETTING);
    return KX_ERROR_FILE;
  }
  memcpy(key, buffer, 8);
  Wipe(buffer, sizeof buffer);
  return KX_ERROR_SUCCESS;
}

void KxDesFileInit(KxDesFile* self, KxFile* file, int desMode, const uint8_t* key) {
  /* Position and data size both 0 make the first read fetch a chunk. */
  memset(self, 0, sizeof *self);
  self->m_file = file;
  self->m_desMode = desMode;
  if (key != NULL)
    memcpy(self->m_key, key, 8);
  else if (KxDesFileLoadKey(self->m_key) != KX_ERROR_SUCCESS)
    self->m_desMode = -1; /* des_init refuses it: every chunk read fails */
}

void KxDesFileDestroy(KxDesFile* self) {
  if (self == NULL) return;
  KxFreeHeapO(self->m_buffer);
  self->m_buffer = NULL;
  self->m_bufferSize = self->m_dataSize = 0;
  self->m_bufferPos = 0;
  Wipe(self->m_key, sizeof self->m_key);
}

uint32_t KxDesFileToLong(const uint8_t* buffer) {
  if (buffer == NULL) return 0;
  /* The casts keep a first byte of 128 or more from overflowing a signed int. Bytes 0, 0, 1, 2
     give 258. */
  return (uint32_t)buffer[0] << 24 | (uint32_t)buffer[1] << 16 | (uint32_t)buffer[2] << 8 | buffer[3];
}

int KxDesFileReadFromFile(KxDesFile* self, void* buffer, uint32_t length) {
  if (self == NULL) {
    KX_TRACE_ERROR("KxDesFileReadFromFile: Null pointer passed for 'self'");
    return -1;
  }
  if (buffer == NULL) {
    KX_TRACE_ERROR("KxDesFileReadFromFile: Null pointer passed for 'buff'");
    return -1;
  }
  int n = KxFileRead(self->m_file, KX_FILE_CURRENT_POSITION, buffer, length);
  if (n < 0) {
    KX_TRACE_ERROR("KxDesFileReadFromFile: Failed to read from file");
    return 0;
  }
  return n;
}

/* The value is written only when all four bytes arrived. */
int KxDesFileReadLong(KxDesFile* self, uint32_t* value) {
  if (self == NULL) {
    KX_TRACE_ERROR("KxDesFileReadLong: Null pointer passed for 'self'");
    return 0;
  }
  if (value == NULL) {
    KX_TRACE_ERROR("KxDesFileReadLong: Null pointer passed for 'val'");
    return 0;
  }
  uint8_t b[4];
  if (KxDesFileReadFromFile(self, b, 4) != 4) return 0;
  *value = KxDesFileToLong(b);
  return 1;
}

int KxDesFileReadNextChunk(KxDesFile* self) {
  if (self == NULL) {
    KX_TRACE_ERROR("KxDesFileReadNextChunk: Null pointer passed for 'self'");
    return -1;
  }
  uint32_t s = 0, d = 0;
  if (!KxDesFileReadLong(self, &s) || !KxDesFileReadLong(self, &d)) return 0;
  /* The sum is taken in 64 bits so that a huge D cannot wrap. The test also guarantees S >= 4 for
     the checksum below, and D must fit the int result. */
  if ((uint64_t)d + 4 > s || d > INT32_MAX) {
    KX_TRACE_ERROR("KxDesFileReadNextChunk: ReadNextChunk sourcelen %u < destLen %u + 4", s, d);
    return -1;
  }
  /* S comes from the file: no allocation beyond the bytes that remain. */
  uint32_t pos = 0, size = 0;
  if (KxFileTell(self->m_file, &pos) != KX_ERROR_SUCCESS || KxFileGetSize(self->m_file, &size) != KX_ERROR_SUCCESS ||
      s > size - pos)
    return -1;
  if (self->m_bufferSize < s) {
    /* Allocated before the old buffer is freed, so a failure leaves buffer and size matching. */
    uint8_t* grown = (uint8_t*)KxMallocHeapO(s);
    if (grown == NULL) {
      KX_TRACE_ERROR("KxDesFileReadNextChunk: ReadNextChunk couldn't allocate m_buffer %u bytes", s);
      return -1;
    }
    KxFreeHeapO(self->m_buffer);
    self->m_buffer = grown;
    self->m_bufferSize = s;
  }
  /* Counts the four checksum bytes too, so the data lies at 4 to D + 3. */
  self->m_dataSize = d + 4;
  self->m_bufferPos = 0;
  memset(self->m_buffer, 0, self->m_bufferSize);
  if (KxDesFileReadFromFile(self, self->m_buffer, s) != (int)s) {
    /* With no data size, nothing of a failed chunk can be handed out. */
    self->m_dataSize = 0;
    return -1;
  }
  if (des_init(self->m_desMode) != 0) {
    self->m_dataSize = 0;
    return -1;
  }
  des_setkey(self->m_key);
  /* With S = 20 this deciphers the blocks at 0 and 8 and leaves bytes 16 to 19 as stored. */
  for (uint32_t at = 0; at + 8 <= s; at += 8) des_decrypt(self->m_buffer + at);
  des_done();
  /* The sum includes the filler: for S = 20 and D = 13 it covers 16 bytes. */
  if (KxChecksumSimple(self->m_buffer + 4, s - 4) != KxDesFileToLong(self->m_buffer)) {
    KX_TRACE_ERROR("KxDesFileReadNextChunk: checksum mismatch");
    self->m_dataSize = 0;
    return -1;
  }
  self->m_bufferPos = 4;
  return (int)d;
}

int KxDesFileReadFromChunk(KxDesFile* self, void* buffer, uint32_t length) {
  if (self == NULL) {
    KX_TRACE_ERROR("KxDesFileReadFromChunk: KxDesFileReadFromChunk self");
    return -1;
  }
  if (buffer == NULL) {
    KX_TRACE_ERROR("KxDesFileReadFromChunk: KxDesFileReadFromChunk buffer");
    return -1;
  }
  /* Compared before subtracting, because the unsigned difference would wrap. */
  uint32_t left = self->m_dataSize > (uint32_t)self->m_bufferPos ? self->m_dataSize - (uint32_t)self->m_bufferPos : 0;
  uint32_t n = length < left ? length : left;
  if (n > 0) memcpy(buffer, self->m_buffer + self->m_bufferPos, n);
  self->m_bufferPos += (int)n;
  return (int)n;
}

int KxDesFileRead(KxDesFile* self, void* buffer, uint32_t length) {
  if (self == NULL) {
    KX_TRACE_ERROR("KxDesFileRead: Null pointer passed for 'self'");
    return -1;
  }
  if (buffer == NULL || length > INT32_MAX) {
    KX_TRACE_ERROR("KxDesFileRead: Null pointer passed for 'buffer'");
    return -1;
  }
  uint32_t done = 0;
  /* For 10 bytes from chunks of 6 and 8, the rounds copy 6 and 4, and 4 stay for the next call. */
  while (done < length) {
    if ((uint32_t)self->m_bufferPos >= self->m_dataSize) {
      int rc = KxDesFileReadNextChunk(self);
      if (rc < 0) {
        KX_TRACE_ERROR("KxDesFileRead: Error reading next chunk");
        return -1;
      }
      /* The end of the data gives a short count, not an error. */
      if (rc == 0) break;
    }
    done += (uint32_t)KxDesFileReadFromChunk(self, (uint8_t*)buffer + done, length - done);
  }
  return (int)done;
}
