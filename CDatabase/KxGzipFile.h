/* zlib-chunked file over a plain file: a sequence of chunks, each the
 * big-endian compressed length C, the big-endian block length U and C bytes
 * of zlib's one-shot `compress` of the block (a big-endian byte sum of the
 * data, then at most 16,384 data bytes). An empty chunk (U = 4) or the end
 * of the file ends the data. The object belongs to one user; the plain file
 * stays the caller's. */
#ifndef KXGZIPFILE_H
#define KXGZIPFILE_H

#include "KxFile.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_GZIP_CHUNK_DATA 16384u

typedef struct KxGzipFile_ {
  KxFile* m_file;
  uint8_t* m_buffer;
  int m_bufferPos;
  uint32_t m_bufferSize;
  uint32_t m_dataSize;
  uint8_t* m_compressedBuffer;
  uint32_t m_compressedBufferSize;
  int m_ended; /* an empty chunk was read: later reads answer 0 */
} KxGzipFile;

void KxGzipFileInit(KxGzipFile* self, KxFile* file);
/* Frees both buffers; pending data not flushed is lost. */
void KxGzipFileDestroy(KxGzipFile* self);
/* Bytes taken, or -1. Full chunks are written as they fill. */
int KxGzipFileWrite(KxGzipFile* self, const void* buffer, uint32_t length);
/* Writes the pending data as one chunk (possibly empty); -1 when nothing was
 * ever written or the write fails. */
int KxGzipFileFlush(KxGzipFile* self);
/* Bytes read (0 at the end of the data), or -1 on a damaged chunk. */
int KxGzipFileRead(KxGzipFile* self, void* buffer, uint32_t length);

int KxGzipFileWriteNextChunk(KxGzipFile* self);
/* Data bytes of the new chunk, 0 at the end of the data, -1 on failure. */
int KxGzipFileReadNextChunk(KxGzipFile* self);
int KxGzipFileWriteToChunk(KxGzipFile* self, const void* buffer, uint32_t length);
int KxGzipFileReadFromChunk(KxGzipFile* self, void* buffer, uint32_t length);
int KxGzipFileWriteLong(KxGzipFile* self, uint32_t value);
/* 1 when read, 0 when fewer than 4 bytes remain. */
int KxGzipFileReadLong(KxGzipFile* self, uint32_t* value);
int KxGzipFileLongToBuf(uint32_t value, uint8_t* buffer);
uint32_t KxGzipFileToLong(const uint8_t* buffer);

#ifdef __cplusplus
}
#endif

#endif
