/* Private: the library's own typedef names over the public struct tags, and
 * the small types every module uses. Not for callers of liburldb.h. */
#ifndef KXTYPES_H
#define KXTYPES_H

#include <stddef.h>
#include <stdint.h>

#include "liburldb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int KX_ERROR_CODE;
typedef int32_t KxTraceLevel;
typedef int32_t KxCEPreloadType;
typedef int32_t KxMemoryEnvironmentMode;
typedef int32_t KxCategoryReason;
typedef uint32_t KX_SC_COUNTER_ID;
typedef uint32_t KX_SC_URL_STAT_LEVEL;
typedef struct KxCategoryEx_t KxCategoryEx;
typedef struct KxCEIPAddress_ KxCEIPAddress;
typedef struct KxCategorizationEngineInitParams_ KxCategorizationEngineInitParams;
typedef struct KxCategorizationEngineMemoryEnvironmentParams_ KxCategorizationEngineMemoryEnvironmentParams;
typedef struct KxCategorizationEngineVersionInfo_ KxCategorizationEngineVersionInfo;
typedef struct KxFileBufferManagerParams_ KxFileBufferManagerParams;
typedef struct KxCESharedMemoryHandle_ KxCESharedMemoryHandle;
typedef struct KxDatabase_ KxDatabase;
typedef struct KxDatabaseData_ KxDatabaseData;
typedef struct KxFileBufferManager_ KxFileBufferManager;
typedef void (*KxTraceHandler)(uint32_t level, const char* line);

#ifdef __cplusplus
}
#endif

#endif
