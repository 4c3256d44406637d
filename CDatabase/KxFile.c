/*
 * Wraps a stdio stream and turns its results into KX_ERROR_CODE values, tracing most failures on
 * the way. A KxFile goes through KxFileInit, KxFileOpen, use and KxFileClose, and a non-null m_fd
 * is what the I/O calls take as open. KxFileRead and KxFileWrite may move fewer bytes than asked
 * and answer a count or a negated error code. The Exactly forms loop over them until everything is
 * moved, and the big-endian integer helpers and the file copies build on these layers.
 */
#include "KxFile.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "KxTrace.h"

/* Must run before the first KxFileOpen or KxFileClose: both look at m_fd, and a garbage value
   would pass for an open stream. */
void KxFileInit(KxFile* file) {
  if (file == NULL) return;
  file->m_fd = NULL;
  file->m_open = 0;
}

KX_ERROR_CODE KxFileOpen(KxFile* file, const char* name, const char* mode) {
  if (file == NULL) return KX_ERROR_NULL_POINTER;
  if (name == NULL) {
    KX_TRACE_ERROR("KxFileOpen: Null file name.");
    return KX_ERROR_NULL_POINTER;
  }
  /* Opening over a live stream would lose the pointer needed to close it, so the caller has to
     close first. */
  if (file->m_fd != NULL) {
    KX_TRACE_ERROR("KxFileOpen: File already open.");
    return KX_ERROR_OPEN_FILE_ALREADY_OPEN;
  }
  file->m_fd = fopen(name, mode);
  if (file->m_fd == NULL) {
    KX_TRACE_ERROR("KxFileOpen: Could not open file %s. Error: %d", name, errno);
    return KX_ERROR_OPEN_FILE;
  }
  file->m_open = 1;
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxFileClose(KxFile* file) {
  if (file == NULL) return KX_ERROR_SUCCESS;
  /* fclose gives up the stream even when it fails, so both fields are reset either way and a
     second close does nothing. The failure shows only in the trace; a KxFileFlush beforehand
     reports write errors to the caller. */
  if (file->m_fd != NULL && fclose(file->m_fd) != 0)
    KX_TRACE_ERROR("KxFileClose: Failed to close file %d. Error: %d", -1, errno);
  file->m_fd = NULL;
  file->m_open = 0;
  return KX_ERROR_SUCCESS;
}

/* Frees no memory: the KxFile itself stays the caller's. */
void KxFileDestroy(KxFile* file) { KxFileClose(file); }
int KxFileIsOpen(KxFile* file) { return file ? file->m_open : 0; }

/* feof turns true only after a read has run into the end, so a file just opened answers 0 even
   when it is empty. Null and closed files answer 1, which ends a loop that reads until the end. */
int KxFileEOF(KxFile* file) {
  if (file == NULL) {
    KX_TRACE_ERROR("KxFileEOF: Null pointer passed for file.");
    return 1;
  }
  if (file->m_fd == NULL) {
    KX_TRACE_ERROR("KxFileEOF: File is not open.");
    return 1;
  }
  return feof(file->m_fd) != 0;
}

int KxFileRead(KxFile* file, uint32_t offset, void* buffer, uint32_t length) {
  if (file == NULL || file->m_fd == NULL) {
    KX_TRACE_ERROR("KxFileRead: File is not open.");
    return -KX_ERROR_FILE_NOT_OPEN;
  }
  /* KX_FILE_CURRENT_POSITION skips the seek and reads on from where the stream stands; other
     offsets count from the start of the file. */
  if (offset != KX_FILE_CURRENT_POSITION && fseeko(file->m_fd, (off_t)offset, SEEK_SET) != 0) {
    KX_TRACE_ERROR("KxFileRead: Failed to seek file.");
    return -KX_ERROR_SEEK_FILE;
  }
  size_t total = 0;
  while (total < length) {
    size_t n = fread((char*)buffer + total, 1, length - total, file->m_fd);
    total += n;
    if (n == 0) break;
  }
  /* An error after some bytes still answers their count, and the stream's error flag stays set for
     the next call. */
  if (total == 0 && ferror(file->m_fd)) {
    KX_TRACE_ERROR("KxFileRead: File read error %d.", errno);
    clearerr(file->m_fd);
    return -KX_ERROR_READ_FILE;
  }
  return (int)total;
}

/* On failure the buffer may hold the first part of the data and the file position has moved. A
   length of 0 succeeds without touching the file. */
KX_ERROR_CODE KxFileReadExactly(KxFile* file, void* buffer, uint32_t length) {
  uint32_t total = 0;
  while (total < length) {
    int n = KxFileRead(file, KX_FILE_CURRENT_POSITION, (char*)buffer + total, length - total);
    if (n <= 0) {
      /* An early end is an error: callers must not use bytes that never came. */
      KX_TRACE_ERROR("KxFileReadExactly: Failed to read from file.");
      return n < 0 ? -n : KX_ERROR_READ_FILE;
    }
    total += (uint32_t)n;
  }
  return KX_ERROR_SUCCESS;
}

static uint64_t FromBigEndian(const uint8_t* b, int n) {
  uint64_t v = 0;
  /* Each step moves the earlier bytes up by eight bits: 01 02 gives 1, then 256 + 2 = 258. */
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

static void ToBigEndian(uint64_t v, uint8_t* b, int n) {
  /* Fills from the last byte back: 258 in two bytes stores 02 at index 1, then 01 at index 0. */
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[i] = (uint8_t)v;
}

/* Reads `bytes` big-endian bytes; `op` names the caller in the failure trace. */
static KX_ERROR_CODE ReadBigEndian(KxFile* file, int bytes, uint64_t* value, const char* op) {
  /* Sized for the widest integer, so the byte count passed in must not exceed 8. */
  uint8_t b[8];
  KX_ERROR_CODE rc = KxFileReadExactly(file, b, (uint32_t)bytes);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("%s: Failed to read from file.", op);
    return rc;
  }
  *value = FromBigEndian(b, bytes);
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxFileReadULong(KxFile* file, uint32_t* value) {
  /* ReadBigEndian stores a full 64-bit value, which would overrun the caller's variable, so it
     goes through a local. The caller's value stays unchanged on failure. */
  uint64_t v = 0;
  KX_ERROR_CODE rc = ReadBigEndian(file, 4, &v, "KxFileReadULong");
  if (rc == KX_ERROR_SUCCESS) *value = (uint32_t)v;
  return rc;
}

KX_ERROR_CODE KxFileReadUShort(KxFile* file, uint16_t* value) {
  uint64_t v = 0;
  KX_ERROR_CODE rc = ReadBigEndian(file, 2, &v, "KxFileReadUShort");
  if (rc == KX_ERROR_SUCCESS) *value = (uint16_t)v;
  return rc;
}

KX_ERROR_CODE KxFileReadUInt64(KxFile* file, uint64_t* value) {
  return ReadBigEndian(file, 8, value, "KxFileReadUInt64");
}

KX_ERROR_CODE KxFileReadLine(KxFile* file, char* buffer, int size) {
  if (file == NULL) {
    KX_TRACE_ERROR("KxFileReadLine: Null pointer passed for file.");
    return KX_ERROR_NULL_POINTER;
  }
  if (buffer == NULL) {
    KX_TRACE_ERROR("KxFileReadLine: Null pointer passed for buffer.");
    return KX_ERROR_NULL_POINTER;
  }
  if (file->m_fd == NULL) {
    KX_TRACE_ERROR("KxFileReadLine: File is not open.");
    return KX_ERROR_FILE_NOT_OPEN;
  }
  if (fgets(buffer, size, file->m_fd) == NULL) {
    /* At the end with nothing left to read, the answer is success and fgets leaves the buffer as
       it was. A caller that empties the buffer first can tell this from a line. */
    if (feof(file->m_fd)) return KX_ERROR_SUCCESS;
    KX_TRACE_ERROR("KxFileReadLine: Failed to read data from file. Error %d.", errno);
    return KX_ERROR_READ_FILE;
  }
  return KX_ERROR_SUCCESS;
}

int KxFileWrite(KxFile* file, const void* buffer, uint32_t length) {
  if (file == NULL || file->m_fd == NULL) {
    KX_TRACE_ERROR("KxFileWrite: File is not open.");
    return -KX_ERROR_FILE_NOT_OPEN;
  }
  /* Returns before the loop because a total of 0 after it means that the write failed. */
  if (length == 0) return 0;
  size_t total = 0;
  while (total < length) {
    size_t n = fwrite((const char*)buffer + total, 1, length - total, file->m_fd);
    total += n;
    if (n == 0) break;
  }
  if (total == 0) {
    KX_TRACE_ERROR("KxFileWrite: File write error %d.", errno);
    clearerr(file->m_fd);
    return -KX_ERROR_WRITE_FILE;
  }
  return (int)total;
}

/* Continues after a partial write: if 60 of 100 bytes go out, the next turn passes buffer + 60 and
   a length of 40. On failure the part already written stays in the file. */
KX_ERROR_CODE KxFileWriteExactly(KxFile* file, const void* buffer, uint32_t length) {
  uint32_t total = 0;
  while (total < length) {
    int n = KxFileWrite(file, (const char*)buffer + total, length - total);
    if (n <= 0) {
      KX_TRACE_ERROR("KxFileWriteExactly: Failed to write to file.");
      return n < 0 ? -n : KX_ERROR_WRITE_FILE;
    }
    total += (uint32_t)n;
  }
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxFileWriteULong(KxFile* file, uint32_t value) {
  uint8_t b[4];
  ToBigEndian(value, b, 4);
  return KxFileWriteExactly(file, b, 4);
}

KX_ERROR_CODE KxFileWriteUShort(KxFile* file, uint16_t value) {
  uint8_t b[2];
  ToBigEndian(value, b, 2);
  return KxFileWriteExactly(file, b, 2);
}

KX_ERROR_CODE KxFileWriteUInt64(KxFile* file, uint64_t value) {
  uint8_t b[8];
  ToBigEndian(value, b, 8);
  return KxFileWriteExactly(file, b, 8);
}

KX_ERROR_CODE KxFileSeek(KxFile* file, uint32_t offset, int whence) {
  if (file == NULL || file->m_fd == NULL) {
    KX_TRACE_ERROR("KxFileSeek: File is not open.");
    return KX_ERROR_FILE_NOT_OPEN;
  }
  /* The offset is unsigned, so with a 64-bit off_t a seek from SEEK_CUR or SEEK_END can only go
     forward. */
  if (fseeko(file->m_fd, (off_t)offset, whence) != 0) {
    KX_TRACE_ERROR("KxFileSeek: Could not fseek. Error: %d", errno);
    return KX_ERROR_SEEK_FILE;
  }
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxFileTell(KxFile* file, uint32_t* position) {
  if (file == NULL || file->m_fd == NULL) {
    KX_TRACE_ERROR("KxFileTell: File is not open.");
    return KX_ERROR_FILE_NOT_OPEN;
  }
  off_t pos = ftello(file->m_fd);
  if (pos < 0) {
    KX_TRACE_ERROR("KxFileTell: Could not ftell. Error: %d", errno);
    return KX_ERROR_SEEK_FILE;
  }
  /* A position of 4294967296 would turn into 0 in 32 bits and look like the start of the file. */
  if ((uint64_t)pos > UINT32_MAX) {
    KX_TRACE_ERROR("KxFileTell: Position %lld does not fit 32 bits.", (long long)pos);
    return KX_ERROR_TELL_FILE;
  }
  *position = (uint32_t)pos;
  return KX_ERROR_SUCCESS;
}

uint64_t KxFileBytesLeft(KxFile* file) {
  if (file == NULL || file->m_fd == NULL) return 0;
  struct stat st;
  off_t pos = ftello(file->m_fd);
  /* fstat gives the size of the file itself, so written bytes still waiting in the stream's buffer
     are not counted. A position past the end answers 0 instead of wrapping to a huge count. */
  if (pos < 0 || fstat(fileno(file->m_fd), &st) != 0 || st.st_size < pos) return 0;
  return (uint64_t)(st.st_size - pos);
}

KX_ERROR_CODE KxFileGetSize(KxFile* file, uint32_t* size) {
  if (file == NULL || size == NULL) return KX_ERROR_INVALID_PARAMETER;
  uint32_t start;
  KX_ERROR_CODE rc = KxFileTell(file, &start);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxFileGetSize: KxFileTell failed at POF.");
    return rc;
  }
  if ((rc = KxFileSeek(file, 0, SEEK_END)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxFileGetSize: KxFileSeek to SEEK_END failed.");
    return rc;
  }
  /* The result is kept aside so that the old position is restored before a failed tell is
     reported. */
  KX_ERROR_CODE tell = KxFileTell(file, size);
  if ((rc = KxFileSeek(file, start, SEEK_SET)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxFileGetSize: KxFileSeek to SEEK_SET failed.");
    return rc;
  }
  if (tell != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxFileGetSize: KxFileTell failed at EOF.");
    return tell;
  }
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxFileFlush(KxFile* file) {
  if (file == NULL || file->m_fd == NULL) {
    KX_TRACE_ERROR("KxFileFlush: File is not open.");
    return KX_ERROR_FILE_NOT_OPEN;
  }
  if (fflush(file->m_fd) != 0) {
    KX_TRACE_ERROR("KxFileFlush: fflush failed. Error: %d", errno);
    return KX_ERROR_FLUSH_FILE;
  }
  return KX_ERROR_SUCCESS;
}

/* Length of the UTF-8 sequence a lead byte starts (0 for any other byte). */
static int Utf8Length(unsigned char c) {
  /* The mask isolates the length bits: 0xC3 & 0xE0 is 0xC0, so two bytes. ASCII and the
     continuation bytes 0x80 to 0xBF match no test and fall through to 0. */
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  if ((c & 0xFC) == 0xF8) return 5;
  if ((c & 0xFE) == 0xFC) return 6;
  return 0;
}

int KxFileWriteXmlEncoded(KxFile* file, const char* text) {
  if (text == NULL || text[0] == '\0') return 0;
  /* The flush at 1004 leaves at least 97 bytes free before each append, and a piece has at most 31
     characters, so the buffer cannot overflow. */
  char out[1100];
  size_t used = 0;
  const unsigned char* p = (const unsigned char*)text;
  while (*p != '\0') {
    char piece[32];
    const char* add = piece;
    int len = Utf8Length(*p);
    if (len > 0) {
      /* The mask strips the length bits. For C3 A9, len 2 gives the mask 0x1F and the value 3; the
         next byte adds six bits: 3 * 64 + 41 = 233. */
      uint32_t cp = *p & (0x7Fu >> len);
      int i = 1;
      /* Stops at the terminator, so a sequence cut off by the end of the text never moves p past
         it. */
      for (; i < len && p[i] != '\0'; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
      snprintf(piece, sizeof piece, "&amp;#%u;", cp);
      p += i;
    } else {
      switch (*p) {
        case '\n': add = "&amp;#xa"; break;
        case '\r': add = "&amp;#xd"; break;
        case '"': add = "&amp;quot;"; break;
        case '&': add = "&amp;amp;"; break;
        case '\'': add = "&amp;apos;"; break;
        case '<': add = "&amp;lt;"; break;
        case '>': add = "&amp;gt;"; break;
        default:
          piece[0] = (char)*p;
          piece[1] = '\0';
      }
      ++p;
    }
    size_t n = strlen(add);
    memcpy(out + used, add, n);
    used += n;
    /* The test for the terminator writes the last partial block inside the loop, so nothing is
       pending after it. */
    if (used >= 1004 || *p == '\0') {
      KX_ERROR_CODE rc = KxFileWriteExactly(file, out, (uint32_t)used);
      if (rc != KX_ERROR_SUCCESS) {
        KX_TRACE_ERROR("KxFileWriteXmlEncoded: Failed to write to file.");
        return -rc;
      }
      used = 0;
    }
  }
  return 0;
}

static KX_ERROR_CODE CopyInto(const char* op, const char* destination, const char* source, const char* mode) {
  KxFile in, out;
  KxFileInit(&in);
  KxFileInit(&out);
  /* The source is opened first so that a missing one neither creates the destination nor, in "wb"
     mode, empties it. */
  if (KxFileOpen(&in, source, "rb") != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("%s: Failed to open source file %s.", op, source ? source : "");
    return KX_ERROR_OPEN_FILE;
  }
  if (KxFileOpen(&out, destination, mode) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("%s: Failed to open destination file %s.", op, destination ? destination : "");
    KxFileClose(&in);
    return KX_ERROR_OPEN_FILE;
  }
  char block[4096];
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  for (;;) {
    int n = KxFileRead(&in, KX_FILE_CURRENT_POSITION, block, sizeof block);
    if (n < 0) {
      KX_TRACE_ERROR("%s: Failed to read from source file %s.", op, source);
      rc = -n;
      break;
    }
    if (n == 0) break;
    /* A later failure does not undo this: the destination keeps the blocks copied so far. */
    rc = KxFileWriteExactly(&out, block, (uint32_t)n);
    if (rc != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("%s: Failed to write into destination file %s.", op, destination);
      break;
    }
  }
  KxFileClose(&in);
  KxFileClose(&out);
  return rc;
}

KX_ERROR_CODE KxFileCopyFile(const char* destination, const char* source) {
  return CopyInto("KxFileCopyFile", destination, source, "wb");
}

KX_ERROR_CODE KxFileAppend(const char* destination, const char* source) {
  return CopyInto("KxFileAppend", destination, source, "ab");
}
