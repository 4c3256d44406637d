/* The enciphered file: a random-access file over a plain file whose bytes are
 * stored Blowfish-enciphered in independent 8-byte blocks, with one
 * block-aligned plaintext buffer. A stored file is always whole blocks; the
 * zero padding reads back as data.
 *
 * All enciphered files of a process share one key schedule (g_cipher); the
 * first set-up fixes the key. The two keys are settings: the filtering-server
 * key is the file named by KX_DB_KEY_FILE (else the shared default database
 * key), the categorisation-engine key the file named by KX_CE_KEY_FILE (else
 * this library's default); a key file holds 1 to 72 bytes as stored. Key
 * copies are wiped when released and never traced.
 *
 * A file object belongs to one user at a time; set the cipher up before
 * files are opened from several threads. */
#ifndef KXENCRYPTEDFILE_H
#define KXENCRYPTEDFILE_H

#include "KxCipher.h"
#include "KxFile.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_DB_KEY_SETTING "KX_DB_KEY_FILE"
#define KX_CE_KEY_SETTING "KX_CE_KEY_FILE"

typedef struct KxEncryptedFile_ {
  KxFile* m_file;
  uint8_t* m_buffer;
  uint8_t* m_encryptedBuffer;
  uint32_t m_fileSize;
  uint32_t m_currentFilePos;
  uint32_t m_realDataSize;
  uint8_t m_dirty;
  uint32_t m_bufferSize;
  uint8_t m_write;
} KxEncryptedFile;

extern KxCipher g_cipher;

/* Reads both key settings (again); KX_ERROR_FILE, with a trace naming the
 * setting, when one names a file that cannot be read or holds no key or more
 * than 72 bytes. */
KX_ERROR_CODE KxEncryptedFileLoadKeys(void);
/* The filtering-server key (loading the settings when needed); null on
 * failure. The bytes stay owned by the library. */
const uint8_t* KxEncryptedFileGetServerKey(uint32_t* length);
const uint8_t* KxEncryptedFileGetEngineKey(uint32_t* length);

/* Sets g_cipher up with the categorisation-engine key when not yet set up,
 * clears the record and allocates both buffers (size 0: 1024; rounded up to
 * a multiple of 8). */
KX_ERROR_CODE KxEncryptedFileInit(KxEncryptedFile* file, KxFile* plain, uint32_t bufferSize);
/* Sets g_cipher up with `key` when not yet set up; the first set-up wins. */
KX_ERROR_CODE KxEncryptedFileInitCipher(const uint8_t* key, uint32_t length);
/* Destroys g_cipher and wipes the loaded keys. */
void KxEncryptedFileGlobalDestroy(void);

/* The mode must contain "b" (else 85, before the file is touched). */
KX_ERROR_CODE KxEncryptedFileOpen(KxEncryptedFile* file, const char* name, const char* mode);
KX_ERROR_CODE KxEncryptedFileClose(KxEncryptedFile* file);
void KxEncryptedFileDestroy(KxEncryptedFile* file);
int KxEncryptedFileIsValid(KxEncryptedFile* file);
KX_ERROR_CODE KxEncryptedFileTell(KxEncryptedFile* file, uint32_t* position);
/* A target beyond the stored size is refused with 85. */
KX_ERROR_CODE KxEncryptedFileSeek(KxEncryptedFile* file, uint32_t offset, int whence);
int KxEncryptedFileRead(KxEncryptedFile* file, uint32_t offset, void* buffer, uint32_t length);
/* 20 when fewer bytes arrive. */
KX_ERROR_CODE KxEncryptedFileReadExactly(KxEncryptedFile* file, void* buffer, uint32_t length);
KX_ERROR_CODE KxEncryptedFileReadULong(KxEncryptedFile* file, uint32_t* value);
KX_ERROR_CODE KxEncryptedFileReadUShort(KxEncryptedFile* file, uint16_t* value);
KX_ERROR_CODE KxEncryptedFileReadUInt64(KxEncryptedFile* file, uint64_t* value);
int KxEncryptedFileWrite(KxEncryptedFile* file, const void* buffer, uint32_t length);
KX_ERROR_CODE KxEncryptedFileWriteExactly(KxEncryptedFile* file, const void* buffer, uint32_t length);
KX_ERROR_CODE KxEncryptedFileWriteULong(KxEncryptedFile* file, uint32_t value);
KX_ERROR_CODE KxEncryptedFileWriteUShort(KxEncryptedFile* file, uint16_t value);
KX_ERROR_CODE KxEncryptedFileWriteUInt64(KxEncryptedFile* file, uint64_t value);
/* Does nothing: buffers are written back when left, filled, on Seek in write
 * mode and on Close. */
KX_ERROR_CODE KxEncryptedFileFlush(KxEncryptedFile* file);
KX_ERROR_CODE KxEncryptedFileFlushEx(KxEncryptedFile* file);
KX_ERROR_CODE KxEncryptedFileFill(KxEncryptedFile* file);

#ifdef __cplusplus
}
#endif

#endif
