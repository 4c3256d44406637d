/*
 * Computes CRC-32 values with zlib over memory and over plain or encrypted files, plus a simple
 * byte sum. Both kinds of file share one block loop, Crc32ToEnd, which sees them only through a
 * ReadFn adapter, so they differ just in how the bytes are fetched.
 */
#include "KxChecksum.h"

#include <stdio.h>
#include <zlib.h>

#include "KxEncryptedFile.h"
#include "KxFile.h"

enum { kCrcBlock = 2048 };

uint32_t KxChecksumCrc32Append(const void* buffer, uint32_t length, uint32_t previous) {
  if (length == 0 || buffer == NULL) return previous;
  /* zlib does the initial and final inversion itself, so a finished CRC can be passed straight
     back in: blocks fed one after another give the CRC of the whole. */
  return (uint32_t)crc32((uLong)previous, (const Bytef*)buffer, (uInt)length);
}

uint32_t KxChecksumCrc32Buffer(const void* buffer, uint32_t length) {
  return KxChecksumCrc32Append(buffer, length, 0);
}

typedef int (*ReadFn)(void* file, uint32_t offset, void* buffer, uint32_t length);

/* The CRC of everything a reader yields from its current position on. */
static uint32_t Crc32ToEnd(void* file, ReadFn read) {
  uint8_t block[kCrcBlock];
  uint32_t crc = 0;
  int n;
  while ((n = read(file, KX_FILE_CURRENT_POSITION, block, sizeof block)) > 0)
    crc = KxChecksumCrc32Append(block, (uint32_t)n, crc);
  return crc;
}

static int ReadPlain(void* f, uint32_t o, void* b, uint32_t l) { return KxFileRead((KxFile*)f, o, b, l); }
static int ReadEnc(void* f, uint32_t o, void* b, uint32_t l) {
  return KxEncryptedFileRead((KxEncryptedFile*)f, o, b, l);
}

uint32_t KxChecksumCrc32File(KxFile* file, uint32_t start) {
  /* The sentinel must not reach the seek as an offset; it means reading on from where the file
     stands. */
  if (start != KX_FILE_CURRENT_POSITION && KxFileSeek(file, start, SEEK_SET) != KX_ERROR_SUCCESS) return 0;
  return Crc32ToEnd(file, ReadPlain);
}

uint32_t KxChecksumCrc32EncFile(KxEncryptedFile* file, uint32_t start) {
  if (start != KX_FILE_CURRENT_POSITION && KxEncryptedFileSeek(file, start, SEEK_SET) != KX_ERROR_SUCCESS) return 0;
  return Crc32ToEnd(file, ReadEnc);
}

uint32_t KxChecksumSimple(const void* buffer, uint32_t length) {
  if (buffer == NULL) return 0;
  const uint8_t* p = (const uint8_t*)buffer;
  uint32_t sum = 0;
  /* Order does not count: bytes 1, 2 and 2, 1 both give 3. */
  for (uint32_t i = 0; i < length; ++i) sum += p[i];
  return sum;
}
