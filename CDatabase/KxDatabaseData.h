/* The record of one opened database data file: name, magic, checksums and
 * version; the three in-memory index structures that the version's index
 * code builds; the page caches of the data file and the host index file;
 * the regular-expression list; and the row of the version function table
 * through which every version-specific operation goes.
 *
 * The record has no lock: its owner (the database object) serialises load,
 * indexing and lookups. Between processes the index files are guarded by two
 * lock files beside the database (see KxDatabaseDataIndex). */
#ifndef KXDATABASEDATA_H
#define KXDATABASEDATA_H

#include "KxFileBufferManager.h"
#include "KxRegExList.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KXDB_MAGIC_NUMBER_V6 0x01191960u
#define KXDB_MAGIC_NUMBER_V7 0x7AC0BE11u

typedef struct KxFileHandle_ KxFileHandle;
typedef struct KxFilePointer_ KxFilePointer;
typedef struct KxFileMutex_ KxFileMutex;
typedef struct KxSiteIndex_ KxSiteIndex;
typedef struct KxSiteIndexEntry_ KxSiteIndexEntry;
typedef struct KxDatabaseHandle_ KxDatabaseHandle;
typedef struct KxDatabaseDataParams_ KxDatabaseDataParams;

typedef struct KxDBDataFunctions_ {
  KX_ERROR_CODE (*m_indexCreate)(KxDatabaseData* data, KxFileHandle* file, uint8_t reuseIndexes,
                                 uint8_t createOnly);
  /* Clears *reuseIndexes when the index files are missing or invalid. */
  KX_ERROR_CODE (*m_indexValidate)(KxDatabaseData* data, uint8_t* reuseIndexes);
  KX_ERROR_CODE (*m_indexRemoveIndexFiles)(KxDatabaseData* data);
  void* (*m_hostIndexInit)(KxDatabaseData* data);
  void (*m_hostIndexDestroy)(void* hostIndex);
  void (*m_hostIndexStat)(KxDatabaseData* data);
  KxSiteIndex* (*m_siteIndexInit)(KxDatabaseData* data);
  void (*m_siteIndexDestroy)(KxSiteIndex* siteIndex);
  KxSiteIndexEntry* (*m_siteIndexFind)(KxSiteIndex* siteIndex, uint32_t siteOffset);
  void* (*m_ipIndexInit)(KxDatabaseData* data);
  void (*m_ipIndexDestroy)(void* ipIndex);
  KX_ERROR_CODE (*m_ipIndexFind)(void* ipIndex, uint32_t* siteOffset, const KxCEIPAddress* address);
  KX_ERROR_CODE (*m_lookupNoLock)(KxDatabaseHandle* handle, KxDatabaseDataParams* params, uint32_t lookupType);
} KxDBDataFunctions;

struct KxDatabaseData_ {
  char m_isEncrypted;
  uint32_t m_magic;
  uint32_t m_checksum;
  uint32_t m_hostIndexChecksum;
  uint32_t m_version;
  char* m_filename;
  void* m_ipIndex;
  KxSiteIndex* m_siteIndex;
  void* m_hostIndex;
  KxFileMutex* m_checkMutex;
  KxFileMutex* m_flagMutex;
  KxFileBufferManager* m_dbBufferManager;
  KxFileBufferManager* m_hostIndexBufferManager;
  KxRegExList m_regex;
  uint32_t m_functionsIndex;
};

/* Row 0: version 6 (no operations); row 1: version 7. Filled once at engine
 * start; tests may replace a row's operations. */
extern KxDBDataFunctions g_ddFunctions[2];

void KxDatabaseDataInitFunctionPointers(void);

/* The caller provides the storage. Null when the name copy or the page
 * caches fail (everything made is freed). */
KxDatabaseData* KxDatabaseDataInit(KxDatabaseData* self, const char* fileName);
/* Either parameter set may be null (no cache of that kind). In the shared
 * modes the caches are sized to hold the whole data file. */
KX_ERROR_CODE KxDatabaseDataInitBufferManagers(KxDatabaseData* self, const KxFileBufferManagerParams* dbParams,
                                               const KxFileBufferManagerParams* hostIndexParams);
void KxDatabaseDataDestroy(KxDatabaseData* self);
/* 0 when `fileName` is the stored name, else -1. */
int KxDatabaseDataValidate(const KxDatabaseData* self, const char* fileName);
const char* KxDatabaseDataGetFilename(const KxDatabaseData* self);

/* Reads the big-endian magic at offset 0; 76 for a foreign value (still
 * stored). */
KX_ERROR_CODE KxDatabaseDataReadMagicNumber(KxFileHandle* file, uint32_t* magic);
/* Selects the function-table row by m_magic; 76 for a foreign magic. */
KX_ERROR_CODE KxDatabaseDataSetupFunctionPointers(KxDatabaseData* self);
/* Re-creates the site, IP and host structures through the row (90, 88, 89). */
KX_ERROR_CODE KxDatabaseDataInitIndexes(KxDatabaseData* self);

/* The information section; each out pointer may be null. 25 when absent. */
KX_ERROR_CODE KxDatabaseDataGetInfo(KxDatabaseData* self, KxFileHandle* file, uint32_t* version, uint16_t* year,
                                    uint16_t* month, uint16_t* day);
KX_ERROR_CODE KxDatabaseDataGetProtocolHeader(KxDatabaseData* self, KxFileHandle* file, uint32_t* offset,
                                              uint32_t* length);
/* Copies the protocol section to "<directory>protocols.<version>.dat",
 * replacing an existing file. */
KX_ERROR_CODE KxDatabaseDataExtractProtocols(KxDatabaseData* self, KxFileHandle* file);
/* Answers the bytes copied or minus an error code. The file is replaced
 * whole (temporary file, then rename): on any failure the previous file
 * stays as it was and no temporary file is left. */
int KxDatabaseDataCopyProtocolsToFile(KxDatabaseData* self, KxFilePointer* pointer, uint32_t length);

/* Builds (reuse 0, or when validation clears it) or loads the index files
 * under the index check lock and the index lock. Afterwards, in standalone
 * mode, the record holds the index lock for reading until Destroy; a builder
 * that finds readers fails at once with the lock's error. */
KX_ERROR_CODE KxDatabaseDataIndex(KxDatabaseData* self, KxFileHandle* file, uint8_t reuseIndexes, uint8_t createOnly);
/* Releases and frees the two kept locks. */
void KxDatabaseDataDestroyMutex(KxDatabaseData* self);

#ifdef __cplusplus
}
#endif

#endif
