#include "KxChecksum.h"

#include <stdio.h>
#include <zlib.h>

#include "KxEncryptedFile.h"
#include "KxFile.h"

enum { kCrcBlock = 2048 };

uint32_t KxChecksumCrc32Append(const void* buffer, uint32_t length, uint32_t previous) {
  if (length == 0 || buffer == NULL) return previous;
  return (uint32_t)crc32((uLong)previous, (const Bytef*)buffer, (uInt)length);
}

uint32_t KxChecksumCrc32Buffer(const void* buffer, uint32_t length) {
  return KxChecksumCrc32Append(buffer, length, 0);
}

uint32_t KxChecksumCrc32File(KxFile* file, uint32_t start) {
  if (start != KX_FILE_CURRENT_POSITION && KxFileSeek(file, start, SEEK_SET) != KX_ERROR_SUCCESS) return 0;
  uint8_t block[kCrcBlock];
  uint32_t crc = 0;
  int n;
  while ((n = KxFileRead(file, KX_FILE_CURRENT_POSITION, block, sizeof block)) > 0)
    crc = KxChecksumCrc32Append(block, (uint32_t)n, crc);
  return crc;
}

uint32_t KxChecksumCrc32EncFile(KxEncryptedFile* file, uint32_t start) {
  if (start != KX_FILE_CURRENT_POSITION && KxEncryptedFileSeek(file, start, SEEK_SET) != KX_ERROR_SUCCESS) return 0;
  uint8_t block[kCrcBlock];
  uint32_t crc = 0;
  int n;
  while ((n = KxEncryptedFileRead(file, KX_FILE_CURRENT_POSITION, block, sizeof block)) > 0)
    crc = KxChecksumCrc32Append(block, (uint32_t)n, crc);
  return crc;
}

uint32_t KxChecksumSimple(const void* buffer, uint32_t length) {
  if (buffer == NULL) return 0;
  const uint8_t* p = (const uint8_t*)buffer;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum += p[i];
  return sum;
}
