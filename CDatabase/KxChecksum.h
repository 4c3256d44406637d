/* CRC-32 (IEEE 802.3, as zlib) over buffers and files, and a byte sum. */
#ifndef KXCHECKSUM_H
#define KXCHECKSUM_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KxFile_;
struct KxEncryptedFile_;

/* Continues a CRC; a previous value of 0 starts afresh, length 0 answers it. */
uint32_t KxChecksumCrc32Append(const void* buffer, uint32_t length, uint32_t previous);
uint32_t KxChecksumCrc32Buffer(const void* buffer, uint32_t length);
/* From `start` (or the current position for 0xFFFFFFFF) to the end; 0 when
 * the seek fails. */
uint32_t KxChecksumCrc32File(struct KxFile_* file, uint32_t start);
uint32_t KxChecksumCrc32EncFile(struct KxEncryptedFile_* file, uint32_t start);
uint32_t KxChecksumSimple(const void* buffer, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
