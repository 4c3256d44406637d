/*
 * Sizes and fills buffers for enciphered streams, gathering short reads until the buffer is full
 * or the input ends.
 */
#include "KxCipherBuffer.h"

#include <cstring>

#include "KxBlowfishCipher.h"
#include "KxFile.h"

// For example 9 becomes (9 + 7) / 8 * 8 = 16, while 16 stays 16.
long KxRoundUpToCipherBlock(long size) { return size <= 0 ? 8 : (size + 7) / 8 * 8; }

size_t KxFillCipherBuffer(KxFile& file, unsigned char* buffer, size_t size, const KxBlowfishCipher* cipher) {
  size_t got = 0;
  char* bytes = reinterpret_cast<char*>(buffer);
  while (got < size) {
    ssize_t n = file.KxFile::Read(bytes + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Cleared before deciphering, which runs over the whole size, so the result does not depend on
  // what the buffer held before.
  std::memset(buffer + got, 0, size - got);
  if (cipher) cipher->DecryptBuffer(buffer, size);
  return got;
}
