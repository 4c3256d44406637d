/* The address-first lookup over site records of the older layout: the
 * address index gives a record, the record holds protocol resources, each
 * with sorted host resources, each with a category list and sorted file
 * resources. Also the record readers the lookup is made of.
 *
 * A resource is a 2-byte type and a compact length of its body. Host and
 * file names are compared as the data-file lookups compare them. For the
 * halving searches the site index is asked by the position right after a
 * host (or file) count; the entry's offsets point at the names.
 *
 * No lock is taken: the caller holds the database's master read lock, and
 * the handle's file pointer is used by one thread at a time. */
#ifndef KXDATABASEV6LOOKUP_H
#define KXDATABASEV6LOOKUP_H

#include "KxDatabaseDataLookup.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KxDbResourceType_ {
  KXDB_RESOURCE_HOSTNAME = 0xC0DE,
  KXDB_RESOURCE_FILE = 0xFADE,
  KXDB_RESOURCE_INVALID = 0xFADF,
  KXDB_SIMPLE_CATEGORY = 0xF00D,
  KXDB_CATEGORY_INVALID = 0xF00E
} KxDbResourceType;

/* Lists of at least this many entries are searched by halving (HTTP only). */
extern uint32_t MIN_INDEXING_HOST_COUNT;
extern uint32_t MIN_INDEXING_FILENAME_COUNT;

/* 0, or -1 when an argument is null or the header cannot be read. */
int KxDatabaseReadResourceInfo(KxFilePointer* pointer, uint16_t* type, uint32_t* size);
KX_ERROR_CODE KxDatabaseSkipAttributes(KxFilePointer* pointer);
KX_ERROR_CODE KxDatabaseSkipCategoryList(KxFilePointer* pointer);
/* Appends the list's simple categories (reason 0); 37 when the list holds
 * more than `capacity` entries (nothing added) or the array fills up. */
KX_ERROR_CODE KxDatabaseReadCategoryList(KxDatabase* database, KxFilePointer* pointer, KxCategoryEx* categories,
                                         uint32_t capacity, uint32_t* count);
KX_ERROR_CODE KxDatabaseSkipIPs(KxDatabase* database, KxFilePointer* pointer);
/* The pointer stands at a protocol body's host count. 1 found (pointer after
 * the host name), 0 not found, -1 failure. A host resource with an empty
 * name matches any host, but an equal name met later wins. */
int KxDatabaseFindHostname(KxDatabase* database, KxUrl6* url, KxFilePointer* pointer, KxSiteIndex* siteIndex);
int KxDatabaseBinarySearchForHostname(KxDatabase* database, KxUrl6* url, KxFilePointer* pointer,
                                      KxSiteIndex* siteIndex);
/* The pointer stands at a file count. 1 found (pointer at the file's
 * category list): the equal name or the longest stored prefix; 0, -1. */
int KxDatabaseFindFilename(KxDatabase* database, KxUrl6* url, KxFilePointer* pointer, uint32_t minIndexingCount);
/* The categories of the URL's address record (after the private-address
 * check), else of the regular expressions when asked, else 152 (zero
 * address) or 153. The count starts at 0. */
KX_ERROR_CODE KxDatabaseLookupExplicit(KxDatabaseHandle* handle, KxUrl6* url, KxCategoryEx* categories,
                                       uint32_t capacity, uint32_t* count, uint8_t performRegExLookup);
/* The explicit lookup with name resolution, the embedded-URL override and
 * a second lookup by the URL's own address. `lookupType` is not used. */
KX_ERROR_CODE KxDatabaseV6LookupNoLock(KxDatabaseHandle* handle, KxDatabaseDataParams* params, uint32_t lookupType);

#ifdef __cplusplus
}
#endif

#endif
