/* One file interface over a plain or an enciphered file: a table of
 * operations, each taking m_filePtr first. Not locked. */
#ifndef KXFILEHANDLE_H
#define KXFILEHANDLE_H

#include "KxEncryptedFile.h"
#include "KxFile.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_FILE_HANDLE_INITIALIZED 175

typedef struct KxFileHandleVT_ {
  void (*m_Destroy)(void* self);
  KX_ERROR_CODE (*m_Open)(void* self, const char* name, const char* mode);
  KX_ERROR_CODE (*m_Close)(void* self);
  int (*m_Read)(void* self, uint32_t offset, void* buffer, uint32_t length);
  KX_ERROR_CODE (*m_ReadExactly)(void* self, void* buffer, uint32_t length);
  KX_ERROR_CODE (*m_ReadULong)(void* self, uint32_t* value);
  KX_ERROR_CODE (*m_ReadUShort)(void* self, uint16_t* value);
  KX_ERROR_CODE (*m_ReadUInt64)(void* self, uint64_t* value);
  int (*m_Write)(void* self, const void* buffer, uint32_t length);
  KX_ERROR_CODE (*m_WriteExactly)(void* self, const void* buffer, uint32_t length);
  KX_ERROR_CODE (*m_WriteULong)(void* self, uint32_t value);
  KX_ERROR_CODE (*m_WriteUShort)(void* self, uint16_t value);
  KX_ERROR_CODE (*m_WriteUInt64)(void* self, uint64_t value);
  KX_ERROR_CODE (*m_Flush)(void* self);
  KX_ERROR_CODE (*m_Seek)(void* self, uint32_t offset, int whence);
  KX_ERROR_CODE (*m_Tell)(void* self, uint32_t* position);
  int (*m_IsValid)(void* self);
  uint32_t (*m_CRC32Check)(void* self, uint32_t start);
} KxFileHandleVT;

typedef struct KxFileHandle_ {
  void* m_filePtr;
  KxFile m_file;
  KxEncryptedFile m_encryptedFile;
  uint8_t m_free;
  uint8_t m_initialized;
  KxFileHandleVT m_vt;
} KxFileHandle;

extern const KxFileHandleVT s_KxFileBase;
extern const KxFileHandleVT s_KxEncryptedFileBase;

void KxFileHandleCreate(KxFileHandle* handle);
/* A null handle is allocated (and freed by Destroy). Null on failure. */
KxFileHandle* KxFileHandleInit(KxFileHandle* handle, uint32_t bufferSize, uint8_t encrypted);
void KxFileHandleDestroy(KxFileHandle* handle);
/* The length; the position is left at 0. */
KX_ERROR_CODE KxFileHandleGetFileLength(KxFileHandle* handle, uint32_t* length);
uint32_t KxFileHandleAdjustSize(KxFileHandle* handle, uint32_t size);
/* Copies `length` bytes (0xFFFFFFFF: the source's length) from the source's
 * position; a source that ends early answers KX_ERROR_READ_FILE. */
KX_ERROR_CODE KxFileHandleCopyData(KxFileHandle* destination, KxFileHandle* source, uint32_t length, uint32_t* crc,
                                   uint32_t* total);
KX_ERROR_CODE KxFileHandleCopyFile(KxFileHandle* destination, KxFileHandle* source);

#ifdef __cplusplus
}
#endif

#endif
