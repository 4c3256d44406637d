/* The plain file: a stdio stream with big-endian integer helpers. Offsets and
 * positions are 32-bit: files of 4 GiB or more are not supported, and a
 * position that does not fit answers KX_ERROR_TELL_FILE rather than a
 * truncated value. Reads that end early are errors (KX_ERROR_READ_FILE). Not
 * locked. */
#ifndef KXFILE_H
#define KXFILE_H

#include <stdio.h>

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_FILE_CURRENT_POSITION 0xFFFFFFFFu

typedef struct KxFile_ {
  FILE* m_fd;
  int m_open;
} KxFile;

void KxFileInit(KxFile* file);
KX_ERROR_CODE KxFileOpen(KxFile* file, const char* name, const char* mode);
KX_ERROR_CODE KxFileClose(KxFile* file);
void KxFileDestroy(KxFile* file);
int KxFileIsOpen(KxFile* file);
int KxFileEOF(KxFile* file);
/* Bytes read, or minus an error code. */
int KxFileRead(KxFile* file, uint32_t offset, void* buffer, uint32_t length);
KX_ERROR_CODE KxFileReadExactly(KxFile* file, void* buffer, uint32_t length);
KX_ERROR_CODE KxFileReadULong(KxFile* file, uint32_t* value);
KX_ERROR_CODE KxFileReadUShort(KxFile* file, uint16_t* value);
KX_ERROR_CODE KxFileReadUInt64(KxFile* file, uint64_t* value);
KX_ERROR_CODE KxFileReadLine(KxFile* file, char* buffer, int size);
int KxFileWrite(KxFile* file, const void* buffer, uint32_t length);
KX_ERROR_CODE KxFileWriteExactly(KxFile* file, const void* buffer, uint32_t length);
KX_ERROR_CODE KxFileWriteULong(KxFile* file, uint32_t value);
KX_ERROR_CODE KxFileWriteUShort(KxFile* file, uint16_t value);
KX_ERROR_CODE KxFileWriteUInt64(KxFile* file, uint64_t value);
KX_ERROR_CODE KxFileSeek(KxFile* file, uint32_t offset, int whence);
KX_ERROR_CODE KxFileTell(KxFile* file, uint32_t* position);
KX_ERROR_CODE KxFileGetSize(KxFile* file, uint32_t* size);
KX_ERROR_CODE KxFileFlush(KxFile* file);
/* Bytes from the position to the end (0 when unknown): counts read from a
 * file must fit in them before they size an allocation. */
uint64_t KxFileBytesLeft(KxFile* file);
/* XML markup, line breaks and UTF-8 sequences as escaped entity text; 0, or
 * a negative value when a write fails. */
int KxFileWriteXmlEncoded(KxFile* file, const char* text);
KX_ERROR_CODE KxFileCopyFile(const char* destination, const char* source);
KX_ERROR_CODE KxFileAppend(const char* destination, const char* source);

#ifdef __cplusplus
}
#endif

#endif
