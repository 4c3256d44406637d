/* The categorisation engine: the process's one root of the library, holding
 * the settings, the trace object, the statistics, the memory environment and
 * the current database. The public functions are in liburldb.h. */
#ifndef KXCATEGORIZATIONENGINE_H
#define KXCATEGORIZATIONENGINE_H

#include "KxCEDeque.h"
#include "KxCEPrimitives.h"
#include "KxCEStatistics.h"
#include "KxTrace.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_INTERNAL_INTEGRATION 199
#define KX_UNENCRYPTED_DATABASE_MARK 248

typedef struct KxCESharedModeCB_ {
  KxMemoryEnvironmentMode m_mode;
  uint8_t m_currentDBNdx;
  uint8_t m_currentRTUNdx;
  uint8_t m_currentCDBNdx;
  uint8_t m_handleIndex;
  uint32_t m_maxHandles;
  uint32_t m_numberOfHandles;
  uint64_t m_handlesVersion;
} KxCESharedModeCB;

typedef struct KxCategorizationEngine_ {
  uint8_t m_initialized;
  uint8_t m_validateCRC32;
  uint8_t m_duplicateRegex;
  uint8_t m_isInternalIntegration;
  uint8_t m_isEncryptedDatabase;
  uint8_t m_encryptionSwitched;
  uint8_t m_statDisabled;
  uint32_t m_urlStatLevel;
  uint32_t m_tpsWindowSize;
  uint32_t m_maxIndexMemory;
  KxCESharedModeCB m_shared;
  KxFileBufferManagerParams m_dbBufferManagerParams;
  KxFileBufferManagerParams m_hiBufferManagerParams;
  KxCESimpleMutex* m_mutex;
  KxDatabase* m_database;
  KxTraceObject* m_traceObject;
  KxCEDeque* m_freeDbList;
  KxCEStatistics* m_urlStatObject;
} KxCategorizationEngine;

/* The engine's memory-mode record; null without an engine. */
extern KxCESharedModeCB* g_sharedMode;

KxTraceHandler KxCategorizationEngineGetTraceHandler(void);

#ifdef __cplusplus
}
#endif

#endif
