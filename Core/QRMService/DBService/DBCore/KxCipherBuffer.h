#ifndef KXCIPHERBUFFER_H
#define KXCIPHERBUFFER_H

#include <cstddef>

class KxBlowfishCipher;
class KxFile;

// Helpers of the enciphered streams' buffers.

// A buffer size rounded up to whole 8-byte cipher blocks (at least one).
long KxRoundUpToCipherBlock(long size);

// Reads from the file's current position (the plain KxFile read, not an
// override) until `size` bytes or the end, clears the rest of the buffer and,
// with a cipher, deciphers the whole buffer in place. Returns the bytes read.
size_t KxFillCipherBuffer(KxFile& file, unsigned char* buffer, size_t size, const KxBlowfishCipher* cipher);

#endif
