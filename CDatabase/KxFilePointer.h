/* A buffered big-endian reader over a file handle, or over a page cache
 * through a control block: a 4,096-byte window that refills as the position
 * moves. Reading past the end fails the read (-1), not the seek. The control
 * block's pinned page belongs to the block's owner. Not locked. */
#ifndef KXFILEPOINTER_H
#define KXFILEPOINTER_H

#include "KxFileBufferManager.h"
#include "KxFileHandle.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { KX_FILE_POINTER_WINDOW = 4096 };

typedef struct KxFilePointer_ {
  KxFileHandle* m_file;
  KxFileBufferCB* m_control;
  uint8_t m_useBufferManager;
  KxFileBufferManager* m_bufferManager;
  KxFileBuffer* m_bufferPtr;
  uint8_t m_buffer[KX_FILE_POINTER_WINDOW];
  uint32_t m_position;
  uint32_t m_offset;
  uint32_t m_length;
  /* The file handle's length, taken once (files read this way do not grow). */
  uint32_t m_fileLength;
  uint8_t m_fileLengthKnown;
} KxFilePointer;

KxFilePointer* KxFilePointerInit(KxFileHandle* file, uint8_t usePageCache, KxFileBufferCB* control);
void KxFilePointerDestroy(KxFilePointer* pointer);
void KxFilePointerFree(KxFilePointer* pointer);
void KxFilePointerReset(KxFilePointer* pointer, KxFileHandle* file);
int KxFilePointerSeek(KxFilePointer* pointer, uint32_t offset);
int KxFilePointerIncrement(KxFilePointer* pointer, int64_t delta);
uint32_t KxFilePointerGetOffset(const KxFilePointer* pointer);
int KxFilePointerReadUChar(KxFilePointer* pointer, uint8_t* value);
int KxFilePointerReadUShort(KxFilePointer* pointer, uint16_t* value);
int KxFilePointerReadULong(KxFilePointer* pointer, uint32_t* value);
int KxFilePointerReadUInt64(KxFilePointer* pointer, uint64_t* value);
/* One compact count: a byte below 128, or a flagged byte and a big-endian
 * 32-bit value. */
int KxFilePointerReadExtValue(KxFilePointer* pointer, uint32_t* value);
/* Bytes of the file handle's file from the pointer's offset on (0 without a
 * file handle): counts read from a file must fit in them before they size
 * an allocation. */
uint64_t KxFilePointerBytesLeft(KxFilePointer* pointer);
KxFilePointer* KxFilePointerSavePosition(KxFilePointer* pointer);
void KxFilePointerRestorePosition(KxFilePointer* pointer, KxFilePointer* saved);
void KxFilePointerDestroySavedPosition(KxFilePointer* saved);

#ifdef __cplusplus
}
#endif

#endif
