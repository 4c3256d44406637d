#include "KxGzipFile.h"

#include <string.h>
#include <zlib.h>

#include "KxChecksum.h"
#include "KxMemory.h"
#include "KxTrace.h"

#define KX_GZIP_COMPRESSED_ROOM 32768u
#define KX_GZIP_SLACK 2048u
/* zlib's deflate never shrinks data by more than this factor. */
#define KX_GZIP_MAX_RATIO 1032u

void KxGzipFileInit(KxGzipFile* self, KxFile* file) {
  memset(self, 0, sizeof *self);
  self->m_file = file;
}

void KxGzipFileDestroy(KxGzipFile* self) {
  if (self == NULL) return;
  KxFreeHeapO(self->m_buffer);
  KxFreeHeapO(self->m_compressedBuffer);
  self->m_buffer = self->m_compressedBuffer = NULL;
  self->m_bufferSize = self->m_compressedBufferSize = self->m_dataSize = 0;
  self->m_bufferPos = 0;
}

int KxGzipFileLongToBuf(uint32_t value, uint8_t* buffer) {
  if (buffer == NULL) {
    KX_TRACE_ERROR("KxGzipFileLongToBuf: Null pointer passed for aBuffer.");
    return 0;
  }
  buffer[0] = (uint8_t)(value >> 24);
  buffer[1] = (uint8_t)(value >> 16);
  buffer[2] = (uint8_t)(value >> 8);
  buffer[3] = (uint8_t)value;
  return 4;
}

uint32_t KxGzipFileToLong(const uint8_t* buffer) {
  if (buffer == NULL) {
    KX_TRACE_ERROR("KxGzipFileToLong: Null pointer passed for aBuffer.");
    return 0;
  }
  return (uint32_t)buffer[0] << 24 | (uint32_t)buffer[1] << 16 | (uint32_t)buffer[2] << 8 | buffer[3];
}

int KxGzipFileWriteLong(KxGzipFile* self, uint32_t value) {
  uint8_t b[4];
  KxGzipFileLongToBuf(value, b);
  return KxFileWriteExactly(self->m_file, b, 4) == KX_ERROR_SUCCESS ? 4 : -1;
}

int KxGzipFileReadLong(KxGzipFile* self, uint32_t* value) {
  uint8_t b[4];
  if (KxFileRead(self->m_file, KX_FILE_CURRENT_POSITION, b, 4) != 4) return 0;
  *value = KxGzipFileToLong(b);
  return 1;
}

int KxGzipFileWriteToChunk(KxGzipFile* self, const void* buffer, uint32_t length) {
  if (self->m_buffer == NULL) {
    self->m_buffer = (uint8_t*)KxCallocHeapO(1, KX_GZIP_CHUNK_DATA);
    if (self->m_buffer == NULL) {
      KX_TRACE_ERROR("KxGzipFileWriteToChunk: Error allocating buffer.");
      return -1;
    }
    self->m_bufferSize = KX_GZIP_CHUNK_DATA;
  }
  uint32_t room = KX_GZIP_CHUNK_DATA - (uint32_t)self->m_bufferPos;
  uint32_t n = length < room ? length : room;
  memcpy(self->m_buffer + self->m_bufferPos, buffer, n);
  self->m_bufferPos += (int)n;
  self->m_dataSize = (uint32_t)self->m_bufferPos;
  return (int)n;
}

int KxGzipFileWriteNextChunk(KxGzipFile* self) {
  if (self->m_buffer == NULL) {
    KX_TRACE_ERROR("KxGzipFileWriteNextChunk: m_buffer is NULL.");
    return -1;
  }
  int rc = -1;
  uint8_t* block = NULL;
  if (self->m_compressedBufferSize < KX_GZIP_COMPRESSED_ROOM) {
    KxFreeHeapO(self->m_compressedBuffer);
    self->m_compressedBufferSize = 0;
    self->m_compressedBuffer = (uint8_t*)KxMallocHeapO(KX_GZIP_COMPRESSED_ROOM);
    if (self->m_compressedBuffer == NULL) {
      KX_TRACE_ERROR("KxGzipFileWriteNextChunk: Error allocating compressedBuffer.");
      goto done;
    }
    self->m_compressedBufferSize = KX_GZIP_COMPRESSED_ROOM;
  }
  uint32_t data = self->m_dataSize;
  block = (uint8_t*)KxMallocHeapO(data + 4);
  if (block == NULL) {
    KX_TRACE_ERROR("KxGzipFileWriteNextChunk: Error allocating tempBuf.");
    goto done;
  }
  KxGzipFileLongToBuf(KxChecksumSimple(self->m_buffer, data), block);
  memcpy(block + 4, self->m_buffer, data);
  uLongf outLen = KX_GZIP_COMPRESSED_ROOM;
  int stat = compress(self->m_compressedBuffer, &outLen, block, data + 4);
  if (stat != Z_OK) {
    KX_TRACE_ERROR("KxGzipFileWriteNextChunk: Failed to compress. stat: %d, inbuflen: %d, outbuflen: %d", stat,
                   (int)(data + 4), (int)outLen);
    goto done;
  }
  if (KxGzipFileWriteLong(self, (uint32_t)outLen) < 0 || KxGzipFileWriteLong(self, data + 4) < 0) {
    KX_TRACE_ERROR("KxGzipFileWriteNextChunk: Failed to write length info to file.");
    goto done;
  }
  if (KxFileWriteExactly(self->m_file, self->m_compressedBuffer, (uint32_t)outLen) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxGzipFileWriteNextChunk: Failed to write compressed data to file.");
    goto done;
  }
  rc = 0;
done:
  KxFreeHeapO(block);
  memset(self->m_buffer, 0, self->m_bufferSize);
  self->m_bufferPos = 0;
  self->m_dataSize = 0;
  return rc;
}

int KxGzipFileWrite(KxGzipFile* self, const void* buffer, uint32_t length) {
  if (self == NULL || buffer == NULL || length == 0 || length > INT32_MAX) {
    KX_TRACE_ERROR("KxGzipFileWrite: Invalid parameters.");
    return -1;
  }
  uint32_t written = 0;
  while (written < length) {
    if (self->m_buffer != NULL && (uint32_t)self->m_bufferPos == KX_GZIP_CHUNK_DATA) {
      int rc = KxGzipFileWriteNextChunk(self);
      if (rc != 0) {
        KX_TRACE_ERROR("KxGzipFileWrite: Error writing chunk: return: %d; bytesWritten: %d;  maxLength: %d", rc,
                       (int)written, (int)length);
        return -1;
      }
    }
    int n = KxGzipFileWriteToChunk(self, (const uint8_t*)buffer + written, length - written);
    if (n < 0) {
      KX_TRACE_ERROR("KxGzipFileWrite: Error writing to chunk: bytesWritten: %d;  maxLength: %d", (int)written,
                     (int)length);
      return -1;
    }
    written += (uint32_t)n;
  }
  return (int)written;
}

int KxGzipFileFlush(KxGzipFile* self) {
  if (self == NULL || KxGzipFileWriteNextChunk(self) != 0) {
    KX_TRACE_ERROR("KxGzipFileFlush: Error writing chunk");
    return -1;
  }
  return KxFileFlush(self->m_file) == KX_ERROR_SUCCESS ? 0 : -1;
}

/* Grows *buffer to need + slack when smaller than need; 0 on failure. */
static int KxGzipFileGrow(uint8_t** buffer, uint32_t* size, uint32_t need) {
  if (*size >= need) return 1;
  uint8_t* grown = (uint8_t*)KxMallocHeapO((size_t)need + KX_GZIP_SLACK);
  if (grown == NULL) return 0;
  KxFreeHeapO(*buffer);
  *buffer = grown;
  *size = need + KX_GZIP_SLACK;
  return 1;
}

int KxGzipFileReadNextChunk(KxGzipFile* self) {
  uint32_t c = 0, u = 0;
  if (!KxGzipFileReadLong(self, &c) || !KxGzipFileReadLong(self, &u)) return 0;
  /* Lengths come from the file: bound them before allocating. */
  uint32_t pos = 0, size = 0;
  if (KxFileTell(self->m_file, &pos) != KX_ERROR_SUCCESS || KxFileGetSize(self->m_file, &size) != KX_ERROR_SUCCESS ||
      c == 0 || c > size - pos || u < 4 || (uint64_t)u > (uint64_t)c * KX_GZIP_MAX_RATIO + 64u ||
      u > UINT32_MAX - KX_GZIP_SLACK || c > UINT32_MAX - KX_GZIP_SLACK) {
    KX_TRACE_ERROR("KxGzipFileReadLong: Failed to read from file.");
    return -1;
  }
  if (!KxGzipFileGrow(&self->m_buffer, &self->m_bufferSize, u) ||
      !KxGzipFileGrow(&self->m_compressedBuffer, &self->m_compressedBufferSize, c)) {
    KX_TRACE_ERROR("KxGzipFileReadNextChunk: Failed to uncompress.");
    return -1;
  }
  self->m_dataSize = u;
  self->m_bufferPos = 0;
  memset(self->m_buffer, 0, self->m_bufferSize);
  memset(self->m_compressedBuffer, 0, self->m_compressedBufferSize);
  if (KxFileReadExactly(self->m_file, self->m_compressedBuffer, c) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxGzipFileReadLong: Failed to read from file.");
    return -1;
  }
  uLongf outLen = u;
  if (uncompress(self->m_buffer, &outLen, self->m_compressedBuffer, c) != Z_OK || outLen != u) {
    KX_TRACE_ERROR("KxGzipFileReadNextChunk: Failed to uncompress.");
    return -1;
  }
  if (KxChecksumSimple(self->m_buffer + 4, u - 4) != KxGzipFileToLong(self->m_buffer)) {
    KX_TRACE_ERROR("KxGzipFileReadNextChunk: Invalid checksum.");
    return -1;
  }
  self->m_bufferPos = 4;
  return (int)(u - 4);
}

int KxGzipFileReadFromChunk(KxGzipFile* self, void* buffer, uint32_t length) {
  uint32_t left = self->m_dataSize - (uint32_t)self->m_bufferPos;
  uint32_t n = length < left ? length : left;
  memcpy(buffer, self->m_buffer + self->m_bufferPos, n);
  self->m_bufferPos += (int)n;
  return (int)n;
}

int KxGzipFileRead(KxGzipFile* self, void* buffer, uint32_t length) {
  if (self == NULL || buffer == NULL || length > INT32_MAX) {
    KX_TRACE_ERROR("KxGzipFileRead: Invalid parameters.");
    return -1;
  }
  uint32_t done = 0;
  while (done < length && !self->m_ended) {
    if (self->m_buffer == NULL || (uint32_t)self->m_bufferPos >= self->m_dataSize) {
      int rc = KxGzipFileReadNextChunk(self);
      if (rc < 0) return -1;
      if (rc == 0) {
        /* The data ends here even when chunks follow. */
        self->m_ended = 1;
        break;
      }
    }
    done += (uint32_t)KxGzipFileReadFromChunk(self, (uint8_t*)buffer + done, length - done);
  }
  return (int)done;
}
