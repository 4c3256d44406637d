/* The index files beside a database file and the info file
 * ("kestrion.db.info", 12 bytes in host order: version, year, month, day,
 * index version 2; then the database file's stored checksum and its length,
 * 4 bytes each) that says which database they were built for, so that a
 * load rebuilds them only for another database, also one of the same
 * version and date. Callers hold the database's master lock for writing
 * around the NoLock forms. */
#ifndef KXDATABASEINDEX_H
#define KXDATABASEINDEX_H

#include "KxDatabase.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_DATABASE_INFO_FILE "kestrion.db.info"
#define KX_DATABASE_INDEX_VERSION 2

/* Always rebuilds. */
KX_ERROR_CODE KxDatabaseIndex(KxDatabase* database);
/* reuseIndexes 1: reuse while the info file matches the database. */
KX_ERROR_CODE KxDatabaseIndexNoLock(KxDatabase* database, int reuseIndexes, int onlyCreate);
/* Reads the header first when the object was never loaded. */
KX_ERROR_CODE KxDatabaseRemoveIndexFiles(KxDatabase* database);
KX_ERROR_CODE KxDatabaseExtractProtocols(KxDatabase* database);
KX_ERROR_CODE KxDatabaseExtractProtocolsNoLock(KxDatabase* database);
/* 1 when the info file `name` beside the database matches it; otherwise it
 * is written anew (when the database can be read) and the answer is 0. */
int KxDatabaseCheckVersionFile(KxDatabase* database, const char* name);
/* Written whole: a temporary file renamed over the old one. */
KX_ERROR_CODE KxDatabaseSaveInfoToFile(KxDatabase* database, const char* path);
KX_ERROR_CODE KxDatabaseLoadInfoFromFile(const char* path, uint32_t* version, uint16_t* year, uint16_t* month,
                                         uint16_t* day, uint16_t* indexVersion);
/* Version and date from the file's info record (opened anew). */
KX_ERROR_CODE KxDatabaseGetInfoNoLock(KxDatabase* database, uint32_t* version, uint16_t* year, uint16_t* month,
                                      uint16_t* day);

#ifdef __cplusplus
}
#endif

#endif
