/* Names of the files kept beside a version-7 database (index files and the
 * index lock files), and the opening of an index file with its magic check. */
#ifndef KXINDEXBUILDER_H
#define KXINDEXBUILDER_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxFileHandle_ KxFileHandle;

enum { KX_INDEX_FILE_NAME_SIZE = 256 };

/* Caller-supplied buffers of KX_INDEX_FILE_NAME_SIZE bytes; null: not wanted. */
typedef struct KxIndexBuilderFileNames_ {
  char* m_indexFlagFile;
  char* m_indexCheckFile;
  char* m_ipv4Index;
  char* m_ipv6Index;
  char* m_ipSortedIndex;
  char* m_ipUnsortedIndex;
  char* m_siteSizeIndex;
  char* m_siteIndex;
  char* m_hostIndex;
  char* m_hostListIndex;
  char* m_hostSizeIndex;
} KxIndexBuilderFileNames;

/* "<directory of the database><prefix>.<version>[.byte]<extension>", where
 * ".byte" marks a version-7 magic. 56 when it does not fit the buffer (the
 * buffer then holds ""). */
KX_ERROR_CODE KxIndexBuilderFileNameCreate(const KxDatabaseData* data, char* filename, const char* path,
                                           const char* prefix, const char* extension);
/* Fills every non-null member; the first error (56) is answered. */
KX_ERROR_CODE KxIndexBuilderGetFileNames(const KxDatabaseData* data, KxIndexBuilderFileNames* names);

/* Opens `filename` into `file` (caller storage) and checks its big-endian
 * magic, falling back to the enciphered layer when the plain magic differs
 * (76 when neither matches; the handle is then open). With `exists`, a
 * missing file answers 0 with *exists = 0 and nothing opened. Write modes,
 * "+" modes and magic 0 skip the check. On an error the caller destroys the
 * handle. */
KX_ERROR_CODE KxIndexBuilderOpenFile(KxFileHandle* file, const char* filename, const char* mode, uint32_t bufferSize,
                                     uint32_t magic, uint8_t* exists, uint8_t* encrypted);

#ifdef __cplusplus
}
#endif

#endif
