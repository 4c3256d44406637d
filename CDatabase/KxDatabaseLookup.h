/* The lookup chain: the public lookup entry points and the fixed order of
 * sources every lookup runs under the database's master read lock
 * (permitted hosts, custom database, private addresses, update and main
 * database by URL and address, regular expressions, multi-term rules, safe
 * search), followed by the ordering of what was found. */
#ifndef KXDATABASELOOKUP_H
#define KXDATABASELOOKUP_H

#include "KxDatabase.h"
#include "KxDatabaseDataLookup.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_HOST_FIXED_SIZE 256
#define KX_TEXT_FIXED_SIZE 4096

/* Working copies of a URL record's texts that the normaliser may rewrite
 * and grow: local storage when the longest result fits, else the heap. */
typedef struct KxUrlWorkCopy_ {
  char m_host[KX_HOST_FIXED_SIZE];
  char m_path[KX_TEXT_FIXED_SIZE];
  char m_full[KX_TEXT_FIXED_SIZE];
  char* m_heapHost;
  char* m_heapPath;
  char* m_heapFull;
} KxUrlWorkCopy;

/* Points `url` (lengths measured) at copies of its texts. `what` goes into
 * the allocation failure traces ("" or "embedded URL "). 5 on failure (the
 * copy is freed). KxUrlWorkCopyFree releases heap copies. */
KX_ERROR_CODE KxUrlWorkCopyMake(KxUrlWorkCopy* work, KxUrl6* url, const char* what);
void KxUrlWorkCopyFree(KxUrlWorkCopy* work);

KX_ERROR_CODE KxDatabaseLookupNoLock(KxDatabaseHandle* handle, KxDatabaseDataParams* params, int32_t target);
uint8_t KxDatabaseFindPublicCategories(KxDatabase* database, const KxCategoryEx* categories, uint32_t count);
uint8_t KxDatabaseRegExLookupRequired(const KxDatabaseDataParams* params);
/* 1 added, 0 nothing, -1 failure. */
int KxDatabaseLookupPrivateIP(const KxCEIPAddress* address, KxCategoryEx* categories, uint32_t* count,
                              uint32_t capacity);
KX_ERROR_CODE KxDatabasePrioritizeReturnedCategories(KxDatabase* database, KxCategoryEx* categories,
                                                     uint32_t capacity, uint32_t* count);

#ifdef __cplusplus
}
#endif

#endif
