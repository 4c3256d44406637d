/* The version-7 index builder: one pass over a database's site lists (295,
 * then 305 when present) feeds the host, IP and site index builds, which
 * then write their files beside the database; or, with reuse, the existing
 * files are validated and loaded. The caller holds the index lock files. */
#ifndef KXINDEXBUILDERV7_H
#define KXINDEXBUILDERV7_H

#include "KxDatabaseData.h"
#include "KxHostIndexV7.h"
#include "KxIPIndexV7.h"
#include "KxSiteIndexV7.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { KX_SITE_LIST_7 = 295, KX_SITE_LIST_71 = 305 };

/* reuseIndexes 0: build the files; createOnly 1: do not load them. */
KX_ERROR_CODE KxIndexBuilderV7Create(KxDatabaseData* data, KxFileHandle* file, uint8_t reuseIndexes,
                                     uint8_t createOnly);
/* Clears *reuseIndexes when any index file is missing, foreign, damaged (CRC
 * checked when the engine says so) or of the wrong length. */
KX_ERROR_CODE KxIndexBuilderV7ValidateFiles(KxDatabaseData* data, uint8_t* reuseIndexes);
KX_ERROR_CODE KxIndexBuilderV7RemoveIndexFiles(KxDatabaseData* data);

KX_ERROR_CODE KxIndexBuilderV7SetupDbPtr(KxDatabaseData* data, KxFileHandle* file, KxFilePointer** pointer,
                                         uint16_t type);
KX_ERROR_CODE KxIndexBuilderV7ProcessSiteList(KxFilePointer* pointer, KxIPIndexV7BuildData* ipIndex,
                                              KxHostIndexV7BuildData* hostIndex, KxSiteIndexV7BuildData* siteIndex);

/* Fills the version-7 row of the function table. */
void KxIndexBuilderV7FillFunctions(KxDBDataFunctions* row);

#ifdef __cplusplus
}
#endif

#endif
