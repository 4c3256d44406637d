/* The library's trace log: one object per process (the engine's), one line
 * per admitted message with time, thread and level, rotated to "<name>.1"
 * past its maximum size. When the engine holds a trace handler, lines go to
 * it (without preamble) instead of the file, but only while the file is
 * open. Thread-safe: writing, rotation, release and level changes happen
 * under the object's recursive mutex; handlers run outside it. */
#ifndef KXTRACE_H
#define KXTRACE_H

#include <stdarg.h>

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxTraceObject_ KxTraceObject;

/* Null when the file cannot be opened; a null or empty name makes an object
 * without a file. The maximum starts at 10 MiB. */
KxTraceObject* KxTraceObjectInit(const char* fileName, KxTraceLevel level);
void KxTraceObjectDestroy(KxTraceObject* object);
KxTraceLevel KxTraceGetLevel(KxTraceObject* object);
void KxTraceSetLevel(KxTraceObject* object, KxTraceLevel level);
/* 1 to 1000 MiB; other values are ignored. */
void KxTraceSetTraceFileMaxSize(KxTraceObject* object, int32_t megabytes);
int32_t KxTraceGetTraceFileMaxSize(KxTraceObject* object);
/* Callers hold the object's mutex. */
void KxTraceCheckFileSize(KxTraceObject* object);
/* Empties the file; later lines go to the empty file. */
void KxTraceReleaseTraceFile(KxTraceObject* object);
int __KxTracePrintPreamble(char* buffer, size_t size, KxTraceLevel level);
void KxTraceMessage(KxTraceObject* object, KxTraceLevel level, const char* file, unsigned line, const char* format,
                    ...) __attribute__((format(printf, 5, 6)));
void KxTraceMessageV(KxTraceObject* object, KxTraceLevel level, const char* file, unsigned line,
                     const char* format, va_list args);
/* Whether a line at `level` would be written: object, level admitted, file
 * open. Callers test it before building costly arguments. */
int KxTraceAdmitted(KxTraceObject* object, KxTraceLevel level);
/* The debug form's admission test: object, level 30 or more, file open. */
int KxTraceDebugAdmitted(KxTraceObject* object);
void KxTraceDebugWrite(KxTraceObject* object, const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* The engine's trace object and handler (engine module). */
KxTraceObject* KxCategorizationEngineGetTraceObject(void);

#define KX_TRACE_ERROR(...) \
  KxTraceMessage(KxCategorizationEngineGetTraceObject(), KxTraceLevelError, __FILE__, __LINE__, __VA_ARGS__)
#define KX_TRACE_AUDIT(...) \
  KxTraceMessage(KxCategorizationEngineGetTraceObject(), KxTraceLevelAudit, __FILE__, __LINE__, __VA_ARGS__)
/* Formats its arguments only when the line will be written. */
#define KxTraceDebug(...)                                                           \
  do {                                                                              \
    KxTraceObject* kxTraceObject_ = KxCategorizationEngineGetTraceObject();        \
    if (KxTraceDebugAdmitted(kxTraceObject_))                                       \
      KxTraceDebugWrite(kxTraceObject_, __FILE__, __LINE__, __VA_ARGS__);           \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif
