/* Reader of DES-chunked files over a plain file: a sequence of chunks, each
 * the big-endian stored length S, the big-endian data length D and S bytes
 * whose whole 8-byte blocks are DES-enciphered (standard mode) and whose
 * tail is stored as it is. Deciphered: a big-endian byte sum of the S - 4
 * bytes after it, D data bytes, filler. A chunk with D = 0 or the end of the
 * file ends the data. The DES tables are process-wide: one reader at a time.
 * The plain file stays the caller's. */
#ifndef KXDESFILE_H
#define KXDESFILE_H

#include "KxFile.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_DES_KEY_SETTING "KX_DES_KEY_FILE"

typedef struct KxDesFile_ {
  KxFile* m_file;
  uint8_t* m_buffer;
  int m_bufferPos;
  uint32_t m_bufferSize;
  uint32_t m_dataSize;
  uint8_t m_key[8];
  int m_desMode;
} KxDesFile;

/* The library's DES key: the 8 bytes of the file named by KX_DES_KEY_FILE,
 * else the built-in default. 0, or KX_ERROR_FILE (traced without the key). */
KX_ERROR_CODE KxDesFileLoadKey(uint8_t key[8]);
/* A null key takes the library's key; when that cannot be read every read
 * fails. */
void KxDesFileInit(KxDesFile* self, KxFile* file, int desMode, const uint8_t* key);
void KxDesFileDestroy(KxDesFile* self);
/* Bytes read, 0 at the end of the data, -1 on a damaged chunk. */
int KxDesFileRead(KxDesFile* self, void* buffer, uint32_t length);
/* Data bytes of the new chunk, 0 at the end, -1 on failure. */
int KxDesFileReadNextChunk(KxDesFile* self);
int KxDesFileReadFromChunk(KxDesFile* self, void* buffer, uint32_t length);
int KxDesFileReadFromFile(KxDesFile* self, void* buffer, uint32_t length);
/* 1 when read, 0 when fewer than 4 bytes remain. */
int KxDesFileReadLong(KxDesFile* self, uint32_t* value);
uint32_t KxDesFileToLong(const uint8_t* buffer);

#ifdef __cplusplus
}
#endif

#endif
