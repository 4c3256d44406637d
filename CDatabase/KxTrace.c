/*
 * Turns each admitted message into one line and hands it to the engine's handler or appends it to
 * the object's file. Admission reads only two atomics, so a refused message costs no lock. An
 * admitted one is formatted on the stack, and the mutex is taken just for the write, the flush and
 * the size check that may rotate the file.
 */
#include "KxTrace.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "KxCEPrimitives.h"
#include "KxFileSystem.h"
#include "KxMemory.h"
#include "KxUtilities.h"

/* A line holds at most 4095 characters and its terminator; longer messages are cut. */
enum { kLineSize = 4096, kNameSize = 4096 };

struct KxTraceObject_ {
  FILE* m_outfile;
  int32_t m_maxFileSize;
  char* m_fileName;
  /* Read by the admission tests without the mutex. */
  atomic_int m_level;
  /* Mirrors m_outfile != NULL, because the pointer itself may be read only under the mutex. */
  atomic_int m_hasFile;
  KxCESimpleMutex* m_mutex;
};

/* Changes of m_outfile go through here so that m_hasFile stays in step; the caller holds the
   mutex. */
static void SetFile(KxTraceObject* o, FILE* f) {
  o->m_outfile = f;
  atomic_store(&o->m_hasFile, f != NULL);
}

KxTraceObject* KxTraceObjectInit(const char* fileName, KxTraceLevel level) {
  KxTraceObject* o = (KxTraceObject*)KxCallocO(1, sizeof(KxTraceObject));
  if (o == NULL) return NULL;
  o->m_mutex = KxSimpleMutexInit();
  if (o->m_mutex == NULL) {
    KxFreeO(o);
    return NULL;
  }
  KxSimpleMutexLock(o->m_mutex);
  atomic_store(&o->m_level, level);
  o->m_maxFileSize = 10485760;
  if (fileName != NULL && fileName[0] != '\0') {
    o->m_fileName = KxStrDup(fileName);
    /* Append mode keeps the lines of earlier runs, and the size check below rotates a file that is
       already too long. A failed copy of the name is handled like a failed open. */
    FILE* f = o->m_fileName ? fopen(fileName, "a") : NULL;
    if (f == NULL) {
      printf("KxTraceObjectInit: Failed to open trace file %s. Error: %d\n", fileName, errno);
      KxSimpleMutexUnlock(o->m_mutex);
      KxSimpleMutexDestroy(o->m_mutex);
      KxFreeO(o->m_fileName);
      KxFreeO(o);
      return NULL;
    }
    SetFile(o, f);
    KxTraceCheckFileSize(o);
  }
  KxSimpleMutexUnlock(o->m_mutex);
  return o;
}

/* No other thread may still use the object: the mutex and the memory go right after the unlock. */
void KxTraceObjectDestroy(KxTraceObject* o) {
  if (o == NULL) return;
  KxSimpleMutexLock(o->m_mutex);
  if (o->m_outfile) fclose(o->m_outfile);
  SetFile(o, NULL);
  KxFreeO(o->m_fileName);
  o->m_fileName = NULL;
  KxSimpleMutexUnlock(o->m_mutex);
  KxSimpleMutexDestroy(o->m_mutex);
  KxFreeO(o);
}

KxTraceLevel KxTraceGetLevel(KxTraceObject* o) { return o ? atomic_load(&o->m_level) : 0; }

void KxTraceSetLevel(KxTraceObject* o, KxTraceLevel level) {
  if (o == NULL) return;
  KxSimpleMutexLock(o->m_mutex);
  atomic_store(&o->m_level, level);
  KxSimpleMutexUnlock(o->m_mutex);
}

void KxTraceSetTraceFileMaxSize(KxTraceObject* o, int32_t megabytes) {
  if (o == NULL || megabytes < 1 || megabytes > 1000) return;
  KxSimpleMutexLock(o->m_mutex);
  /* The largest value, 1000, gives 1048576000, which fits in 32 bits. The check that follows can
     rotate the file at once when the limit is lowered. */
  o->m_maxFileSize = megabytes * 1048576;
  KxTraceCheckFileSize(o);
  KxSimpleMutexUnlock(o->m_mutex);
}

int32_t KxTraceGetTraceFileMaxSize(KxTraceObject* o) {
  if (o == NULL) return 0;
  KxSimpleMutexLock(o->m_mutex);
  int32_t v = o->m_maxFileSize;
  KxSimpleMutexUnlock(o->m_mutex);
  return v;
}

void KxTraceCheckFileSize(KxTraceObject* o) {
  if (o == NULL || o->m_outfile == NULL || o->m_maxFileSize <= 0) return;
  long pos = ftell(o->m_outfile);
  if (pos < 0) {
    fprintf(stderr, "Failed to seek trace file %s. Error: %d\n", o->m_fileName, errno);
    return;
  }
  /* A file exactly at the limit stays: with 1 MiB, 1048576 bytes are kept and 1048577 rotate. */
  if (pos <= o->m_maxFileSize) return;
  fclose(o->m_outfile);
  SetFile(o, NULL);
  char rotated[kNameSize];
  snprintf(rotated, sizeof rotated, "%s.1", o->m_fileName);
  /* The earlier ".1" file is removed to free the name, so just one old file is kept. */
  if (KxFileSystemExists(rotated)) KxFileSystemRemove(rotated);
  KxFileSystemRename(o->m_fileName, rotated);
  FILE* f = fopen(o->m_fileName, "w");
  if (f == NULL) {
    fprintf(stderr, "Failed to reopen trace file %s. Error: %d\n", o->m_fileName, errno);
    /* With no file open, a later KxTraceSetLevel alone does not bring lines back. */
    atomic_store(&o->m_level, 0);
    return;
  }
  SetFile(o, f);
}

void KxTraceReleaseTraceFile(KxTraceObject* o) {
  if (o == NULL) return;
  KxSimpleMutexLock(o->m_mutex);
  if (o->m_outfile != NULL) {
    fclose(o->m_outfile);
    /* Mode "w" empties the file. If the open fails, SetFile stores null and admission stops,
       though the level stays as it was. */
    FILE* f = fopen(o->m_fileName, "w");
    if (f == NULL) fprintf(stderr, "Failed to reopen trace file %s. Error: %d\n", o->m_fileName, errno);
    SetFile(o, f);
  }
  KxSimpleMutexUnlock(o->m_mutex);
}

int __KxTracePrintPreamble(char* buffer, size_t size, KxTraceLevel level) {
  time_t now = time(NULL);
  struct tm t;
  localtime_r(&now, &t);
  const char* name = level == KxTraceLevelError ? "ERROR" : (level == KxTraceLevelAudit ? "AUDIT" : "DEBUG");
  int n = snprintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d; THREAD: %08X; %s; ", t.tm_year + 1900,
                   t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, KxGetThreadID(), name);
  if (n < 0) return 0;
  /* snprintf returns the length it wanted, so a cut text is reported by what the buffer holds: 70
     wanted in 64 bytes gives 63. */
  return (size_t)n >= size ? (int)(size - 1) : n;
}

/* Builds the line and delivers it to the handler or the file. */
static void Deliver(KxTraceObject* o, KxTraceLevel lineLevel, uint32_t handlerLevel, int withPosition,
                    const char* file, unsigned line, const char* format, va_list args) {
  char text[kLineSize];
  size_t used = 0;
  /* Read once, so that the choice of preamble and the choice of destination agree even if the
     handler changes meanwhile. */
  KxTraceHandler handler = KxCategorizationEngineGetTraceHandler();
  if (handler == NULL) used = (size_t)__KxTracePrintPreamble(text, sizeof text, lineLevel);
  if (withPosition && used < sizeof text) {
    int n = snprintf(text + used, sizeof text - used, "%s:%u: ", file ? file : "", line);
    /* Keeps used at 4095 or less, so the unsigned subtractions cannot wrap. With 4000 used, 96
       bytes remain: a 30-character position gives 4030, a 120-character one is cut and gives 4095,
       leaving no room for the message. */
    if (n > 0) used = (size_t)n >= sizeof text - used ? sizeof text - 1 : used + (size_t)n;
  }
  if (used < sizeof text - 1) vsnprintf(text + used, sizeof text - used, format, args);
  if (handler != NULL) {
    handler(handlerLevel, text);
    return;
  }
  KxSimpleMutexLock(o->m_mutex);
  /* Tested again because the file may have been closed between admission and this lock. */
  if (o->m_outfile != NULL) {
    fprintf(o->m_outfile, "%s\n", text);
    fflush(o->m_outfile);
    KxTraceCheckFileSize(o);
  }
  KxSimpleMutexUnlock(o->m_mutex);
}

int KxTraceAdmitted(KxTraceObject* o, KxTraceLevel level) {
  if (o == NULL) return 0;
  int current = atomic_load(&o->m_level);
  /* Level 0 turns tracing off, and a higher level admits more: at 30, debug lines and all lower
     levels pass. */
  return current != 0 && (int)level <= current && atomic_load(&o->m_hasFile);
}

void KxTraceMessageV(KxTraceObject* o, KxTraceLevel level, const char* file, unsigned line, const char* format,
                     va_list args) {
  if (!KxTraceAdmitted(o, level)) return;
  /* The source position is added to lines of every level, errors included, once the object's level
     is debug or more. */
  Deliver(o, level, (uint32_t)level, atomic_load(&o->m_level) >= KxTraceLevelDebug, file, line, format, args);
}

void KxTraceMessage(KxTraceObject* o, KxTraceLevel level, const char* file, unsigned line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KxTraceMessageV(o, level, file, line, format, args);
  va_end(args);
}

int KxTraceDebugAdmitted(KxTraceObject* o) { return KxTraceAdmitted(o, KxTraceLevelDebug); }

/* Does no admission test itself; the KxTraceDebug macro makes it first. The handler is given the
   object's current level here, not the line's. */
void KxTraceDebugWrite(KxTraceObject* o, const char* file, unsigned line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Deliver(o, KxTraceLevelDebug, (uint32_t)atomic_load(&o->m_level), 1, file, line, format, args);
  va_end(args);
}
