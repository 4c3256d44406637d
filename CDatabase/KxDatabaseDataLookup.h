/* The lookups that read a version-7 data file: a host and its parent
 * domains through the host index, a site record's protocol blocks and
 * paths, the HTTP path search through the site index, an address through
 * the IP index, the regular-expression list and a URL embedded in another.
 *
 * No lock is taken here: the caller holds the database's master read lock,
 * and the file pointer and control blocks belong to one lookup handle, used
 * by one thread at a time. Categories go into the parameter block's array
 * through KxDatabaseAddCategoryToArray, up to its capacity. */
#ifndef KXDATABASEDATALOOKUP_H
#define KXDATABASEDATALOOKUP_H

#include "KxDatabaseData.h"
#include "KxFileBufferManager.h"
#include "KxFilePointer.h"
#include "KxLookupNames.h"
#include "KxRegExList.h"
#include "KxTypes.h"
#include "KxUrl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxDatabaseHandle_ KxDatabaseHandle;
typedef struct KxSafeSearchItem_t KxSafeSearchItem;

/* What one lookup passes down the chain. */
struct KxDatabaseDataParams_ {
  KxDatabaseData* m_data;
  KxUrl6* m_url;
  KxCategoryEx* m_categories;
  uint32_t m_maxCategories;
  uint32_t* m_numberOfCategories;
  uint8_t m_useEmbeddedURL;
  uint8_t m_performDoubleLookup;
  uint32_t m_optionsBitMask;
  uint32_t* m_statusBitMask;
  KxSafeSearchItem* m_safeSearchItems;
  uint32_t m_maxSafeSearchItems;
  uint32_t* m_numberOfSafeSearchItems;
  int32_t* m_embeddedUrlLength;
  int32_t* m_embeddedUrlBegin;
  KxCEIPAddress m_ipAddress;
  const char* m_clientFullUrl;
  uint32_t m_clientFullUrlLength;
  uint8_t m_urlStatsEnabled;
  /* The lookup's resolved names and held statistics; null: resolve in
   * place and send statistics directly. */
  KxLookupNames* m_names;
};

KX_ERROR_CODE KxDatabaseDataHostnameLookup(KxDatabaseHandle* handle, KxFilePointer* pointer, KxFileBufferCB* control,
                                           KxDatabaseDataParams* params);
/* elapsed (may be null): milliseconds spent resolving the name. */
KX_ERROR_CODE KxDatabaseDataIPLookup(KxDatabaseHandle* handle, KxFilePointer* pointer, KxDatabaseDataParams* params,
                                     double* elapsed);
KX_ERROR_CODE KxDatabaseDataRegExLookup(KxDatabaseData* data, const KxRegExList* list, KxDatabaseDataParams* params,
                                        uint8_t uncategorize);
/* *siteOffset is 0 when no entry of that level (or a wider one) names the
 * host. */
KX_ERROR_CODE KxDatabaseDataFindByHostname(KxFileBufferCB* control, void* hostIndex, KxFilePointer* pointer,
                                           const char* hostname, uint32_t length, uint32_t level,
                                           uint32_t* siteOffset);
/* -1, 0, 1 as the looked-up name (lowered) sorts before, equal to or after
 * the stored one; -2 on a read failure. */
int KxDatabaseDataCompareHostname(KxFilePointer* pointer, const char* hostname, uint32_t length,
                                  uint32_t* storedLength);
KX_ERROR_CODE KxDatabaseDataFindByFilename(KxDatabaseDataParams* params, KxFilePointer* pointer, uint32_t siteOffset,
                                           uint8_t protocolOnly);
/* 1 found (pointer at the path's category count), 0 not found, -1 failure.
 * The pointer stands at the site offset on entry. */
int KxDatabaseDataBinarySearchForFilenameEx(KxDatabaseData* data, const KxUrl6* url, KxFilePointer* pointer);
/* match: 0 equal, 1 the stored path is a proper prefix, 2 different;
 * weight: leading bytes equal; direction: where the URL's path sorts. */
int KxDatabaseDataCompareFilenameEx(KxFilePointer* pointer, const char* path, uint32_t length, uint32_t* weight,
                                    uint8_t* match, uint8_t* direction);
int KxDatabaseDataBinarySearchForFilename(KxDatabaseData* data, const KxUrl6* url, KxFilePointer* pointer);
/* 0 when the stored path equals or is a proper prefix of `path`; -1 or 1
 * otherwise; -2 on a read failure, 47 when skipping fails. */
int KxDatabaseDataCompareFilename(KxFilePointer* pointer, const char* path, uint32_t length, uint32_t* storedLength);
int KxDatabaseDataGetHostIP(KxDatabaseData* data, const char* hostname, uint32_t length, uint32_t* address,
                            char* text, uint32_t textSize, uint8_t useResolver, uint8_t checkNumeric,
                            double* elapsed);
/* As KxDatabaseDataGetHostIP, with the answer taken from `names` when set:
 * a name not answered there yet is noted and answers 0 quietly (the pass
 * is dropped and run again once it is resolved). */
int KxDatabaseDataGetHostIPFor(KxLookupNames* names, KxDatabaseData* data, const char* hostname, uint32_t length,
                               uint32_t* address, char* text, uint32_t textSize, uint8_t useResolver,
                               uint8_t checkNumeric, double* elapsed);
uint8_t KxDatabaseDataFoundEmbeddedUrl(const KxCategoryEx* categories, uint32_t count);
KX_ERROR_CODE KxDatabaseDataLookupEmbeddedURL(KxDatabaseHandle* handle, KxDatabaseDataParams* params,
                                              KxCategoryEx* categories, uint32_t capacity, uint32_t* count);
KX_ERROR_CODE KxDatabaseDataCategorizeEmbeddedURL(KxDatabaseHandle* handle, KxDatabaseDataParams* params,
                                                  uint8_t* found);

#ifdef __cplusplus
}
#endif

#endif
