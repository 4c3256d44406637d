/*
 * Finds the categories of a URL by walking the resource records of a database file through the
 * handle's file pointer. The main entry resolves the host to an address, runs the explicit lookup
 * on it, and may then replace the answer with that of an embedded URL or of the URL's own address.
 * The explicit lookup goes from the address index to a record, then protocol, host name, file name
 * and category list, with regular expressions and a default category as fallbacks. The readers
 * depend on the pointer position their predecessor leaves, so their order is part of the format.
 */
#include "KxDatabaseV6Lookup.h"

#include <string.h>

#include "KxCEIPAddress.h"
#include "KxCEStatistics.h"
#include "KxCategoryArray.h"
#include "KxDatabase.h"
#include "KxDatabaseHandle.h"
#include "KxDatabaseLookup.h"
#include "KxFilePointer.h"
#include "KxMemory.h"
#include "KxSiteIndexV7.h"
#include "KxTrace.h"
#include "KxUrlMask.h"

/* Read on each call of KxDatabaseFindHostname: an HTTP list of 49 names is scanned from the start,
   one of 50 goes through the site index first. */
KX_URLDB_API uint32_t MIN_INDEXING_HOST_COUNT = 50;
/* KxDatabaseLookupExplicit hands this to KxDatabaseFindFilename as its minIndexingCount, so it
   plays the same part for file names, with the same inclusive bound. */
KX_URLDB_API uint32_t MIN_INDEXING_FILENAME_COUNT = 50;

/* Size of the stack arrays that hold a second answer until it is known to be good enough to
   replace the first one. */
enum { kLocalCategories = 255 };

/* The row of format functions for this database. It dereferences data, so callers test the result
   of DataOf for NULL first; single entries of a row may be NULL and are tested before use. */
static const KxDBDataFunctions* Row(const KxDatabaseData* data) { return &g_ddFunctions[data->m_functionsIndex]; }

/* Folds a missing database and a database without a shared part into one NULL, so callers need a
   single check. */
static KxDatabaseData* DataOf(KxDatabase* database) {
  return database != NULL && database->m_shared != NULL ? &database->m_shared->m_data : NULL;
}

/* A NULL host name counts as length 0 whatever hostnameLen holds, which keeps the comparisons and
   searches below from using a stale length. */
static uint32_t HostLength(const KxUrl6* url) { return url->pHostname != NULL ? url->hostnameLen : 0; }

/* The offset just past a resource body that starts here; -1 when it would
 * pass 4 GiB (no file of this layout is that long). */
static int BodyEnd(const KxFilePointer* p, uint32_t size, uint32_t* end) {
  /* The sum is made in 64 bits so that it cannot wrap: offset 0xFFFFFFF0 plus size 0x20 gives
     0x100000010 and is refused, where 32 bits would give 0x10 and send the scan backwards. */
  uint64_t e = (uint64_t)KxFilePointerGetOffset(p) + size;
  if (e > 0xFFFFFFFFu) return -1;
  *end = (uint32_t)e;
  return 0;
}

/* Reads the header that precedes every resource body, a 16-bit type and then the size, and leaves
   the pointer on the first byte of the body. The size does not include the header, so moving on by
   it reaches the next header. */
KX_URLDB_API int KxDatabaseReadResourceInfo(KxFilePointer* p, uint16_t* type, uint32_t* size) {
  if (p == NULL || type == NULL || size == NULL) {
    KX_TRACE_ERROR("KxDatabaseReadResourceInfo: Null pointer passed for one or more patameters.");
    return -1;
  }
  if (KxFilePointerReadUShort(p, type) != 0) {
    KX_TRACE_ERROR("KxDatabaseReadResourceInfo: Failed to read resource type.");
    return -1;
  }
  if (KxFilePointerReadExtValue(p, size) != 0) {
    KX_TRACE_ERROR("KxDatabaseReadResourceInfo: Failed to read resource size.");
    return -1;
  }
  return 0;
}

/* Skips `count` resources; `who` names the caller in the traces. */
static KX_ERROR_CODE SkipResources(KxFilePointer* p, uint32_t count, const char* who) {
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t type = 0;
    uint32_t size = 0;
    if (KxDatabaseReadResourceInfo(p, &type, &size) != 0) {
      KX_TRACE_ERROR("%s: KxDatabaseReadResourceInfo failed.", who);
      return KX_ERROR_DB_POINTER_READ;
    }
    /* An empty body needs no move; the pointer already stands on the next header. */
    if (size > 0 && KxFilePointerIncrement(p, size) != 0) {
      KX_TRACE_ERROR("%s: KxFilePointerIncrement failed.", who);
      return KX_ERROR_DB_POINTER_INCREMENT;
    }
  }
  return KX_ERROR_SUCCESS;
}

/* Reads the attribute count and passes over that many resources. A NULL pointer is reported as a
   read error here, not as KX_ERROR_NULL_POINTER. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseSkipAttributes(KxFilePointer* p) {
  uint32_t count = 0;
  if (p == NULL || KxFilePointerReadExtValue(p, &count) != 0) {
    KX_TRACE_ERROR("KxDatabaseSkipAttributes: Failed to read number of attributes.");
    return KX_ERROR_DB_POINTER_READ;
  }
  return SkipResources(p, count, "KxDatabaseSkipAttributes");
}

/* A category list is a count with its resources, followed directly by an attribute list of the
   same shape. Both have to be skipped, or the file name count that follows a host's list would be
   read from the middle of the attributes. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseSkipCategoryList(KxFilePointer* p) {
  if (p == NULL) {
    KX_TRACE_ERROR("KxDatabaseSkipCategoryList: Null dbPointer passed.");
    return KX_ERROR_NULL_POINTER;
  }
  uint32_t count = 0;
  if (KxFilePointerReadExtValue(p, &count) != 0) {
    KX_TRACE_ERROR("KxDatabaseSkipCategoryList: Failed to read number of categories.");
    return KX_ERROR_DB_POINTER_READ;
  }
  KX_ERROR_CODE rc = SkipResources(p, count, "KxDatabaseSkipCategoryList");
  return rc != KX_ERROR_SUCCESS ? rc : KxDatabaseSkipAttributes(p);
}

/* Appends the categories at the pointer to the array, starting at *count, so the caller must have
   set *count beforehand. On success the pointer stands after the attributes; on failure the
   entries added so far stay in the array and the pointer is left where the reading stopped. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseReadCategoryList(KxDatabase* database, KxFilePointer* p,
                                                      KxCategoryEx* categories, uint32_t capacity, uint32_t* count) {
  (void)database;
  KxTraceDebug("KxDatabaseReadCategoryList");
  if (p == NULL || categories == NULL || count == NULL) {
    KX_TRACE_ERROR("KxDatabaseReadCategoryList: Null pointer passed for one or more parameters.");
    return KX_ERROR_NULL_POINTER;
  }
  uint32_t listed = 0;
  if (KxFilePointerReadExtValue(p, &listed) != 0) {
    KX_TRACE_ERROR("KxDatabaseReadCategoryList: Failed to read number of categories.");
    return KX_ERROR_DB_POINTER_READ;
  }
  /* The test counts all listed resources, whatever their type: with a capacity of 8, a list of 9
     is refused before anything is added, even if some of the 9 are not simple categories. */
  if (listed > capacity) {
    KX_TRACE_ERROR("KxDatabaseReadCategoryList: Insufficient space in catList for found number of categories.");
    return KX_ERROR_CATEGORY_LIST_ADD;
  }
  for (uint32_t i = 0; i < listed; ++i) {
    uint16_t type = 0, category = 0;
    uint32_t size = 0;
    if (KxDatabaseReadResourceInfo(p, &type, &size) != 0) {
      KX_TRACE_ERROR("KxDatabaseReadCategoryList: KxDatabaseReadResourceInfo failed.");
      return KX_ERROR_DB_POINTER_READ;
    }
    /* For a resource of another type the whole body is still unread, so all of it is skipped
       below. */
    uint32_t rest = size;
    if (type == KXDB_SIMPLE_CATEGORY) {
      if (KxFilePointerReadUShort(p, &category) != 0) {
        KX_TRACE_ERROR("KxDatabaseReadCategoryList: Failed to read category number.");
        return KX_ERROR_DB_POINTER_READ;
      }
      /* Needed besides the check of the listed number, because the array may already hold entries
         when the call starts: 6 present and 4 listed pass the first check with a capacity of 8 but
         run out here at the third. */
      if (*count >= capacity) {
        KX_TRACE_ERROR("KxDatabaseReadCategoryList: Insufficient memory allocated for database with %d categories.",
                       (int)listed);
        return KX_ERROR_CATEGORY_LIST_ADD;
      }
      if (KxDatabaseAddCategoryToArray(category, 0, 0, KX_REASON_SITE_INDEX, categories, capacity, count) < 0) {
        KX_TRACE_ERROR("KxDatabaseReadCategoryList: Failed to add category to the list.");
        return KX_ERROR_CATEGORY_LIST_ADD;
      }
      /* A size of 2 leaves nothing to skip and a size of 6 leaves 4 bytes. The comparison keeps
         the unsigned subtraction from wrapping for sizes below 2. */
      rest = size > 2 ? size - 2 : 0; /* the body is the number; anything after it is passed over */
    }
    if (rest > 0 && KxFilePointerIncrement(p, rest) != 0) {
      KX_TRACE_ERROR("KxDatabaseReadCategoryList: KxFilePointerIncrement failed.");
      return KX_ERROR_DB_POINTER_INCREMENT;
    }
  }
  KX_ERROR_CODE rc = KxDatabaseSkipAttributes(p);
  if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxDatabaseReadCategoryList: Failed to skip category attributes.");
  return rc;
}

/* Passes over an address block: a total size, one byte of flags, a count of locations, then a
   type, a size and a body for each location. The total and the flags are read just to get past
   them; the end of the block is found by walking the locations. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseSkipIPs(KxDatabase* database, KxFilePointer* p) {
  (void)database;
  uint32_t size = 0, locations = 0;
  uint8_t flags = 0;
  if (p == NULL || KxFilePointerReadExtValue(p, &size) != 0 || KxFilePointerReadUChar(p, &flags) != 0) {
    KX_TRACE_ERROR("KxDatabaseSkipIPs: Failed to read data size.");
    return KX_ERROR_DB_POINTER_READ;
  }
  if (KxFilePointerReadExtValue(p, &locations) != 0) {
    KX_TRACE_ERROR("KxDatabaseSkipIPs: Failed to read number of locations.");
    return KX_ERROR_DB_POINTER_READ;
  }
  for (uint32_t i = 0; i < locations; ++i) {
    uint16_t type = 0;
    uint32_t length = 0;
    if (KxFilePointerReadUShort(p, &type) != 0) {
      KX_TRACE_ERROR("KxDatabaseSkipIPs: Failed to read location type.");
      return KX_ERROR_DB_POINTER_READ;
    }
    if (KxFilePointerReadExtValue(p, &length) != 0) {
      KX_TRACE_ERROR("KxDatabaseSkipIPs: Failed to read location size.");
      return KX_ERROR_DB_POINTER_READ;
    }
    if (length > 0 && KxFilePointerIncrement(p, length) != 0) {
      KX_TRACE_ERROR("KxDatabaseSkipIPs: KxFilePointerIncrement failed.");
      return KX_ERROR_DB_POINTER_INCREMENT;
    }
  }
  return KX_ERROR_SUCCESS;
}

/* An equal name is exact unless the stored name is empty (it matches any
 * host); two empty names are exact. */
static int Exact(int compared, uint32_t stored, const KxUrl6* url) {
  /* For example, an empty stored name compared with a 15-character host gives 0 but is not exact,
     since 0 differs from 15. */
  return compared == 0 && stored == HostLength(url);
}

/* What a name comparison tells the scan of a sorted resource list. */
enum { kScanFailed = -1, kScanGoOn, kScanTake, kScanRemember, kScanStop };

/* Turns a host comparison into a verdict for ScanSorted. An exact name ends the scan, while an
   empty stored name is kept as a fallback in case an exact one follows. */
static int CompareHost(KxFilePointer* p, const KxUrl6* url) {
  uint32_t stored = 0;
  int cmp = KxDatabaseDataCompareHostname(p, url->pHostname, HostLength(url), &stored);
  /* The value -2 means failure and has to be tested before the sign, or it would pass for "the
     wanted name sorts earlier" and end the scan as an ordinary miss. */
  if (cmp == -2) {
    KX_TRACE_ERROR("KxDatabaseFindHostname: KxDatabaseDataCompareHostname failed.");
    return kScanFailed;
  }
  return Exact(cmp, stored, url) ? kScanTake : cmp == 0 ? kScanRemember : cmp < 0 ? kScanStop : kScanGoOn;
}

/* An equal name or a stored prefix is remembered: a longer one may follow. */
static int CompareFile(KxFilePointer* p, const KxUrl6* url) {
  uint32_t stored = 0;
  int cmp = KxDatabaseDataCompareFilename(p, url->pFilename, url->filenameLen, &stored);
  /* Two values stand for failure here, and both are sorted out before the sign of the result is
     given a meaning. No verdict below is kScanTake, so the scan runs until a later name sorts past
     the wanted one or the list ends. */
  if (cmp == -2 || cmp == KX_ERROR_DB_POINTER_SEEK) {
    KX_TRACE_ERROR("KxDatabaseFindFilename: KxDatabaseDataCompareFilename failed.");
    return kScanFailed;
  }
  return cmp == 0 ? kScanRemember : cmp < 0 ? kScanStop : kScanGoOn;
}

/* Examines up to `count` resources one by one, comparing those of `type`;
 * other resources are passed over. 1 positioned after the taken (or last
 * remembered) name, 0 none, -1 failure. `who` names the caller in traces. */
static int ScanSorted(KxFilePointer* p, const KxUrl6* url, uint32_t count, uint16_t type,
                      int (*compare)(KxFilePointer*, const KxUrl6*), const char* who) {
  int remembered = 0;
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t found = 0;
    uint32_t size = 0, end = 0;
    if (KxDatabaseReadResourceInfo(p, &found, &size) != 0 || BodyEnd(p, size, &end) != 0) {
      KX_TRACE_ERROR("%s: KxDatabaseReadResourceInfo failed.", who);
      return -1;
    }
    /* A resource of another type says nothing about the sort order, so it can neither match nor
       stop the scan. */
    const int verdict = found == type ? compare(p, url) : kScanGoOn;
    if (verdict == kScanFailed) return -1;
    if (verdict == kScanTake) return 1;
    /* The list is sorted, so once the wanted name sorts before a stored one no later name can
       match. Looking for "c" among "", "b" and "d" stops at "d" and falls back to the remembered
       "". */
    if (verdict == kScanStop) break;
    if (verdict == kScanRemember) {
      remembered = 1;
      /* The comparison has read past the name, so this is the offset of what follows it. A later
         remembered name overwrites an earlier one, which is how the longest stored prefix of a
         file name wins. */
      at = KxFilePointerGetOffset(p);
    }
    /* Goes to the absolute end computed from the header, since a comparison may have consumed any
       part of the body and a relative step would then overshoot. */
    if (KxFilePointerSeek(p, end) != 0) {
      KX_TRACE_ERROR("%s: KxFilePointerIncrement failed.", who);
      return -1;
    }
  }
  if (!remembered) return 0;
  if (KxFilePointerSeek(p, at) != 0) {
    KX_TRACE_ERROR("%s: KxFilePointerSeek failed.", who);
    return -1;
  }
  return 1;
}

/* Searches the offsets that the site index holds for one host list. The pointer must stand just
   after the list's count, because that offset is the key of the index entry. Returns 1 with the
   pointer after the exact name, 0 when there is none or no entry exists, and -1 on failure; after
   0 the pointer may be anywhere in the list. */
KX_URLDB_API int KxDatabaseBinarySearchForHostname(KxDatabase* database, KxUrl6* url, KxFilePointer* p,
                                                   KxSiteIndex* siteIndex) {
  KxDatabaseData* data = DataOf(database);
  if (data == NULL || url == NULL || p == NULL || siteIndex == NULL || Row(data)->m_siteIndexFind == NULL) return 0;
  const KxSiteIndexEntry* e = Row(data)->m_siteIndexFind(siteIndex, KxFilePointerGetOffset(p));
  if (e == NULL || e->m_numberOfEntries == 0) return 0;
  /* Signed 64-bit bounds let high become -1 when the wanted name sorts before entry 0, which ends
     the loop. With 5 entries the first probe is 2; if the name sorts earlier, high becomes 1 and
     the next probe is 0. */
  int64_t low = 0, high = (int64_t)e->m_numberOfEntries - 1;
  while (low <= high) {
    int64_t mid = (low + high) / 2;
    if (KxFilePointerSeek(p, e->m_dbOffsets[mid]) != 0) {
      KX_TRACE_ERROR("KxDatabaseBinarySearchForHostname: KxFilePointerSeek failed.");
      return -1;
    }
    uint32_t stored = 0;
    int cmp = KxDatabaseDataCompareHostname(p, url->pHostname, HostLength(url), &stored);
    if (cmp == -2) {
      KX_TRACE_ERROR("KxDatabaseBinarySearchForHostname: KxDatabaseDataCompareHostname failed.");
      return -1;
    }
    /* An empty stored name compares equal to any host without being exact. The search then moves
       up from it, since a fuller name can only come later. */
    if (Exact(cmp, stored, url)) return 1;
    if (cmp < 0)
      high = mid - 1;
    else
      low = mid + 1;
  }
  return 0;
}

/* Reads the host count and leaves the pointer behind the chosen name, at the start of that host's
   category list. Short lists and lists of other protocols are scanned in full; large HTTP lists
   use the index, with a scan of the first name as fallback. */
KX_URLDB_API int KxDatabaseFindHostname(KxDatabase* database, KxUrl6* url, KxFilePointer* p, KxSiteIndex* siteIndex) {
  uint32_t count = 0;
  if (url == NULL || p == NULL || KxFilePointerReadExtValue(p, &count) != 0) {
    KX_TRACE_ERROR("KxDatabaseFindHostname: Failed to read number of hostnames.");
    return -1;
  }
  /* Kept because the binary search moves the pointer; the fallback scan has to begin at the first
     resource again. */
  const uint32_t start = KxFilePointerGetOffset(p);
  uint32_t examined = count;
  if (count >= MIN_INDEXING_HOST_COUNT && url->protocol == KXDB_PROTOCOL_HTTP) {
    int found = KxDatabaseBinarySearchForHostname(database, url, p, siteIndex);
    if (found < 0) KX_TRACE_ERROR("KxDatabaseFindHostname: KxDatabaseBinarySearchForHostname failed.");
    if (found != 0) return found;
    if (KxFilePointerSeek(p, start) != 0) {
      KX_TRACE_ERROR("KxDatabaseFindHostname: KxFilePointerSeek failed.");
      return -1;
    }
    examined = 1; /* only a leading empty name can still match */
  }
  return ScanSorted(p, url, examined, KXDB_RESOURCE_HOSTNAME, CompareHost, "KxDatabaseFindHostname");
}

/* Works like KxDatabaseFindHostname for the file names below a host, but accepts a stored prefix
   as a match. On 0 the pointer is not restored, so the caller must remember its own place. */
KX_URLDB_API int KxDatabaseFindFilename(KxDatabase* database, KxUrl6* url, KxFilePointer* p,
                                        uint32_t minIndexingCount) {
  uint32_t count = 0;
  if (url == NULL || p == NULL || KxFilePointerReadExtValue(p, &count) != 0) {
    KX_TRACE_ERROR("KxDatabaseFindFilename: Failed to read number of filenames.");
    return -1;
  }
  const int named = url->pFilename != NULL && url->filenameLen > 0;
  if (count >= minIndexingCount && url->protocol == KXDB_PROTOCOL_HTTP) {
    KxDatabaseData* data = DataOf(database);
    /* For a large HTTP list this result is final: there is no scan afterwards, and a URL without a
       file name gives 0 without a search. */
    int found = data != NULL && named ? KxDatabaseDataBinarySearchForFilename(data, url, p) : 0;
    if (found < 0) KX_TRACE_ERROR("KxDatabaseFindFilename: KxDatabaseBinarySearchForFilename failed.");
    return found;
  }
  if (count == 0 || !named) return 0;
  return ScanSorted(p, url, count, KXDB_RESOURCE_FILE, CompareFile, "KxDatabaseFindFilename");
}

static KX_ERROR_CODE ReadList(KxDatabase* database, KxFilePointer* p, KxCategoryEx* categories, uint32_t capacity,
                              uint32_t* count) {
  KX_ERROR_CODE rc = KxDatabaseReadCategoryList(database, p, categories, capacity, count);
  if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxDatabaseLookupExplicit: Failed to read category list.");
  return rc;
}

/* The categories of the host (and file) of the URL's protocol in the
 * address record at `site`; nothing when no resource matches. */
static KX_ERROR_CODE ReadAddressRecord(KxDatabaseHandle* handle, KxDatabase* database, KxUrl6* url, uint32_t site,
                                       KxCategoryEx* categories, uint32_t capacity, uint32_t* count) {
  /* The handle has one file pointer, and each step below starts from where the last one left it.
     Two lookups at the same time through one handle would move it under each other. */
  KxFilePointer* p = handle->m_pointer;
  if (p == NULL) {
    KX_TRACE_ERROR("KxDatabaseLookupExplicit: Failed to initialize database pointer.");
    return KX_ERROR_DB_POINTER_INIT;
  }
  if (KxFilePointerSeek(p, site) != 0) {
    KX_TRACE_ERROR("KxDatabaseLookupExplicit: Failed to seek to IP address offset.");
    return KX_ERROR_DB_POINTER_SEEK;
  }
  uint32_t protocols = 0;
  if (KxFilePointerReadExtValue(p, &protocols) != 0) {
    KX_TRACE_ERROR("KxDatabaseLookupExplicit: Failed to read number of protocols.");
    return KX_ERROR_DB_POINTER_READ;
  }
  for (uint32_t i = 0; i < protocols; ++i) {
    uint16_t type = 0;
    uint32_t size = 0;
    if (KxDatabaseReadResourceInfo(p, &type, &size) != 0) {
      KX_TRACE_ERROR("KxDatabaseLookupExplicit: Failed to read protocol resource.");
      return KX_ERROR_DB_POINTER_READ;
    }
    /* The resource type of a protocol record is the protocol number itself, and its size spans all
       hosts below it, so one step passes over a protocol that is not wanted. */
    if ((int32_t)type != url->protocol) {
      if (size > 0 && KxFilePointerIncrement(p, size) != 0) {
        KX_TRACE_ERROR("KxDatabaseLookupExplicit: KxFilePointerIncrement failed.");
        return KX_ERROR_DB_POINTER_INCREMENT;
      }
      continue;
    }
    int found = KxDatabaseFindHostname(database, url, p, database->m_shared->m_data.m_siteIndex);
    if (found < 0) return -1;
    /* A miss is a success with an empty list; the caller then goes on to the regular expressions
       and the default category. Later protocol records are not examined. */
    if (found == 0) {
      KxTraceDebug("KxDatabaseLookupExplicit: There is no hostname match.");
      return KX_ERROR_SUCCESS;
    }
    /* Without a file name the host's own list, at which the pointer now stands, is the answer. */
    if (url->pFilename == NULL || url->filenameLen == 0) return ReadList(database, p, categories, capacity, count);
    /* The file names lie behind the host's category list, so that list is skipped first. Its
       offset is kept to come back to if no file name matches. */
    const uint32_t host = KxFilePointerGetOffset(p);
    KX_ERROR_CODE rc = KxDatabaseSkipCategoryList(p);
    if (rc != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxDatabaseLookupExplicit: Failed to skip category list.");
      return rc;
    }
    found = KxDatabaseFindFilename(database, url, p, MIN_INDEXING_FILENAME_COUNT);
    if (found < 0) {
      KX_TRACE_ERROR("KxDatabaseLookupExplicit: KxDatabaseFindFilename failed.");
      return -1;
    }
    if (found == 0) {
      KxTraceDebug("KxDatabaseLookupExplicit: There is no filename match.");
      if (KxFilePointerSeek(p, host) != 0) {
        KX_TRACE_ERROR("KxDatabaseLookupExplicit: KxFilePointerSeek failed.");
        return KX_ERROR_DB_POINTER_SEEK;
      }
    }
    /* Reads the list of the matched file, or the host's list after the seek back. The two are not
       merged: a file's categories replace those of its host. */
    return ReadList(database, p, categories, capacity, count);
  }
  return KX_ERROR_SUCCESS;
}

/* Answers for the address in url->ipAddress without resolving anything. It tries the private
   ranges, the address index and, if allowed, the regular expressions, and adds a default category
   when all of these leave the list empty. A capacity of 0 is refused with the NULL arguments,
   since no answer would fit. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseLookupExplicit(KxDatabaseHandle* handle, KxUrl6* url, KxCategoryEx* categories,
                                                    uint32_t capacity, uint32_t* count, uint8_t performRegExLookup) {
  if (url == NULL || handle == NULL || categories == NULL || count == NULL || capacity == 0) {
    KX_TRACE_ERROR("KxDatabaseLookupExplicit: Null pointer passed for one or more parameters.");
    return KX_ERROR_NULL_POINTER;
  }
  /* The masked copy of the host is needed just for the trace, so it is made only when debug traces
     are admitted. */
  if (KxTraceDebugAdmitted(KxCategorizationEngineGetTraceObject())) {
    KxMaskedUrl host = KxHostMaskPassword(url->pHostname);
    KxTraceDebug("KxDatabaseLookupExplicit " KX_MASKED_URL_FORMAT " %d %u.", KX_MASKED_URL_ARGS(host),
                 (int)url->protocol, url->ipAddress.ipAddress.u6_addr32[0]);
  }
  *count = 0;
  KxDatabase* database = KxDatabaseHandleGetDatabase(handle);
  KxDatabaseData* data = DataOf(database);
  if (data == NULL) {
    KX_TRACE_ERROR("KxDatabaseLookupExplicit: Failed to obtain database pointer from passed handle.");
    return KX_ERROR_NULL_POINTER;
  }
  /* As in the lookup chain, only a non-zero address is checked: the zero
   * address is answered below, by the index and the network-error rule. */
  int privateAddress = KxCEIPAddressIsZero(&url->ipAddress)
                           ? 0
                           : KxDatabaseLookupPrivateIP(&url->ipAddress, categories, count, capacity);
  if (privateAddress < 0) {
    KX_TRACE_ERROR("KxDatabaseLookupExplicit: Private IP address lookup failed.");
    return KX_ERROR_IP_LOOKUP_FAILED;
  }
  /* Whatever the private address check put into the list is the final answer; neither the index
     nor the regular expressions are asked. */
  if (privateAddress == 1) {
    KxTraceDebug("KxDatabaseLookupExplicit: Attemp to lookup for private IP address.");
    return KX_ERROR_SUCCESS;
  }
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  /* Offset 0 stands for "not found". It also remains when the database has no address index or its
     format has no function for one, so these cases continue as an ordinary miss. */
  uint32_t site = 0;
  if (data->m_ipIndex != NULL && Row(data)->m_ipIndexFind != NULL &&
      (rc = Row(data)->m_ipIndexFind(data->m_ipIndex, &site, &url->ipAddress)) != KX_ERROR_SUCCESS)
    return rc;
  if (site == 0) {
    KxTraceDebug("KxDatabaseLookupExplicit: IP address is not found in IP Index.");
  } else {
    KxTraceDebug("KxDatabaseLookupExplicit: IP address is found in IP Index.");
    if ((rc = ReadAddressRecord(handle, database, url, site, categories, capacity, count)) != KX_ERROR_SUCCESS)
      return rc;
  }
  /* Only the first entry decides whether the record's answer stands. If it is the network-error or
     the uncategorized number, the regular expressions still get their turn. */
  const uint16_t first = *count > 0 ? categories[0].category : 0;
  if (*count > 0 && first != KX_NETWORK_ERROR_CATEGORY_NUMBER && first != KX_UNCATEGORIZED_CATEGORY_NUMBER) {
    KxTraceDebug("KxDatabaseLookupExplicit result: %d numCats: %d.", rc, (int)*count);
    return rc;
  }
  const KxRegExList* list = performRegExLookup ? KxDatabaseHandleGetRegex(handle) : NULL;
  if (list != NULL && list->m_numberOfCategories > 0) {
    KxTraceDebug("KxDatabaseLookupExplicit: Performing regex lookup.");
    /* They work on the same array and count as the record's answer. If they fail, rc also keeps
       the default category below from being added, and the error is returned. */
    if ((rc = KxRegExListLookup(list, url, categories, capacity, count)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("KxDatabaseLookupExplicit: KxRegExListLookup failed.");
    KxTraceDebug("KxDatabaseLookupExplicit: Regex number of categories: %d.", (int)*count);
  }
  /* Reached with an empty list when neither source had a category. A zero address then yields the
     network-error number and any other address the uncategorized one. */
  if (rc == KX_ERROR_SUCCESS && *count == 0) {
    uint16_t category = KX_UNCATEGORIZED_CATEGORY_NUMBER;
    if (KxCEIPAddressIsZero(&url->ipAddress)) {
      KxTraceDebug("KxDatabaseLookupExplicit: Zero url ip, so network error.");
      category = KX_NETWORK_ERROR_CATEGORY_NUMBER;
    } else {
      KxTraceDebug("KxDatabaseLookupExplicit: Site is uncategorized.");
    }
    if (KxDatabaseAddCategoryToArray(category, 0, 0, KX_REASON_SITE_INDEX, categories, capacity, count) < 0) {
      KX_TRACE_ERROR("KxDatabaseLookupExplicit: Failed to add a category.");
      rc = KX_ERROR_CATEGORY_LIST_ADD;
    }
  }
  KxTraceDebug("KxDatabaseLookupExplicit result: %d numCats: %d.", rc, (int)*count);
  return rc;
}

/* The URL under its own address: the host is the address text, and the
 * full URL (when it names the host) the part before the host, the address,
 * "/" and the path. *full is the heap text to free. Sized from the parts:
 * the caller's three texts need not agree. */
static KX_ERROR_CODE AddressCopy(const KxUrl6* url, KxUrl6* copy, char* host, uint32_t hostSize, char** full) {
  /* The copy keeps a pointer to this buffer, so the caller's host array must outlive each use of
     the copy. */
  KxCEIPAddressToString(&url->ipAddress, host, hostSize, 0);
  KxUrlInternalCopyFor(copy, url, &url->ipAddress, url->protocol);
  copy->pHostname = host;
  copy->hostnameLen = (uint32_t)strlen(host);
  copy->pFullUrl = NULL;
  copy->fullurlLen = 0;
  *full = NULL;
  const uint32_t hostLength = HostLength(url);
  /* The search is bounded by the given lengths and so does not rely on a zero at the end of either
     text. If the host does not occur, the copy goes without a full URL and *full stays NULL. */
  const char* at = url->pFullUrl != NULL && hostLength > 0
                       ? (const char*)memmem(url->pFullUrl, url->fullurlLen, url->pHostname, hostLength)
                       : NULL;
  if (at == NULL) return KX_ERROR_SUCCESS;
  const size_t prefix = (size_t)(at - url->pFullUrl);
  const size_t path = url->pFilename != NULL ? url->filenameLen : 0;
  const size_t length = prefix + copy->hostnameLen + 1 + path;
  char* text = (char*)KxCallocHeapO(length + 1, 1);
  if (text == NULL) {
    KX_TRACE_ERROR("KxDatabaseV6LookupNoLock: KxCallocHeap failed to allocate a string.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  memcpy(text, url->pFullUrl, prefix);
  memcpy(text + prefix, host, copy->hostnameLen);
  text[prefix + copy->hostnameLen] = '/';
  if (path > 0) memcpy(text + prefix + copy->hostnameLen + 1, url->pFilename, path);
  copy->pFullUrl = text;
  copy->fullurlLen = (uint32_t)length;
  *full = text;
  return KX_ERROR_SUCCESS;
}

/* Runs up to three lookups and lets a later one override an earlier one: first the resolved or
   given address, then an embedded URL, then the URL's own address. No lock is taken here although
   the handle's file pointer moves, so the caller must keep other users off the handle. The value
   of lookupType has no effect. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseV6LookupNoLock(KxDatabaseHandle* handle, KxDatabaseDataParams* params,
                                                    uint32_t lookupType) {
  (void)lookupType;
  if (handle == NULL || params == NULL || params->m_url == NULL || params->m_categories == NULL ||
      params->m_numberOfCategories == NULL) {
    KX_TRACE_ERROR("KxDatabaseV6LookupNoLock: Null pointer passed for one or more parameters.");
    return KX_ERROR_NULL_POINTER;
  }
  KxUrl6* url = params->m_url;
  KxDatabase* database = KxDatabaseHandleGetDatabase(handle);
  KxDatabaseData* data = DataOf(database);
  if (data == NULL) {
    KX_TRACE_ERROR("KxDatabaseV6LookupNoLock: Failed to obtain database pointer from passed handle.");
    return KX_ERROR_NULL_POINTER;
  }
  KxCategoryEx* categories = params->m_categories;
  uint32_t* count = params->m_numberOfCategories;
  const uint32_t capacity = params->m_maxCategories;
  const uint32_t options = params->m_optionsBitMask;

  /* A URL without a host name has nothing to resolve. */
  uint32_t second = 0;
  char text[20] = "";
  int resolved = 0;
  if (HostLength(url) > 0) {
    double elapsed = 0;
    resolved = KxDatabaseDataGetHostIPFor(params->m_names, data, url->pHostname, url->hostnameLen, &second, text,
                                          sizeof text, (options & KX_LKUP_CTRL_ENABLE_AUTO_DNS) ? 1 : 0, 0, &elapsed);
    /* The time is booked only if main database statistics are on and one of the two DNS options
       was set. */
    if ((params->m_urlStatsEnabled & KX_SC_URL_STAT_MAIN_DB) &&
        (options & (KX_LKUP_CTRL_ENABLE_DNS_ALWAYS | KX_LKUP_CTRL_ENABLE_AUTO_DNS)))
      KxLookupNamesTick(params->m_names, database, handle, KX_SC_URL_STAT_MAIN_DB, KX_SC_COUNTER_URL_DB_DNS_LKUP,
                        elapsed);
    if (resolved < 0) {
      KxTraceDebug("KxDatabaseV6LookupNoLock: KxDatabaseDataGetHostIP failed.");
      return KX_ERROR_IP_LOOKUP_FAILED;
    }
  }
  /* Holds a usable address only when resolved is 1; otherwise its word stays 0, and the code below
     tests resolved before using it. */
  KxCEIPAddress secondAddress;
  memset(&secondAddress, 0, sizeof secondAddress);
  secondAddress.ipSize = 1;
  secondAddress.ipAddress.u6_addr32[0] = second;
  KX_ERROR_CODE rc;
  if (resolved == 1) {
    KxTraceDebug("KxDatabaseV6LookupNoLock: KxDatabaseDataGetHostIP lookup returned %s.", text);
    KxUrl6 copy;
    /* The resolved address goes into a copy, so the caller's URL keeps its own address, which the
       double lookup below still needs. */
    KxUrlInternalCopyFor(&copy, url, &secondAddress, url->protocol);
    rc = KxDatabaseLookupExplicit(handle, &copy, categories, capacity, count, 1);
  } else {
    KxTraceDebug("KxDatabaseV6LookupNoLock: No stdIP lookup.");
    rc = KxDatabaseLookupExplicit(handle, url, categories, capacity, count, 1);
  }
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseV6LookupNoLock: KxDatabaseLookupExplicit failed.");
    return rc;
  }

  if (params->m_useEmbeddedURL && params->m_embeddedUrlBegin != NULL && params->m_embeddedUrlLength != NULL &&
      KxDatabaseDataFoundEmbeddedUrl(categories, *count)) {
    KxTraceDebug("KxDatabaseV6LookupNoLock: potential embeddedUrl, numcats: %d.", (int)*count);
    /* A separate array keeps the main answer intact if the embedded lookup fails or finds nothing
       useful. Such a failure is traced and treated as zero categories, not returned. */
    KxCategoryEx local[kLocalCategories];
    uint32_t found = 0;
    if (KxDatabaseDataLookupEmbeddedURL(handle, params, local, kLocalCategories, &found) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxDatabaseV6LookupNoLock: KxDatabaseDataLookupEmbeddedURL failed.");
      found = 0;
    }
    if (found > 0 && local[0].category != KX_UNCATEGORIZED_CATEGORY_NUMBER &&
        local[0].category != KX_NETWORK_ERROR_CATEGORY_NUMBER) {
      /* An embedded answer that does not fit is an error and is not cut short: 9 found with a
         capacity of 8 ends the lookup, with the main answer still in the array. */
      if (found > capacity) {
        KX_TRACE_ERROR("KxDatabaseV6LookupNoLock: Not enough space to add categories, embeddedNumOfCats: %d, "
                       "pParams->maxCategories: %d",
                       (int)found, (int)capacity);
        return KX_ERROR_CATEGORY_LIST_ADD;
      }
      for (uint32_t i = 0; i < found; ++i) {
        categories[i].category = local[i].category;
        categories[i].reason = local[i].reason;
      }
      *count = found;
      KxTraceDebug("KxDatabaseV6LookupNoLock: EmbeddedUrl override.");
    }
  }

  const KxCEIPAddress* own = &url->ipAddress;
  /* An unset address is not worth a second lookup, nor is one equal to the resolved address, which
     the first lookup has just used. */
  if (params->m_performDoubleLookup && !KxCEIPAddressIsNone(own) && !KxCEIPAddressIsAny(own) &&
      !(resolved == 1 && KxCEIPAddressIsEqual(own, &secondAddress))) {
    KxTraceDebug("KxDatabaseV6LookupNoLock: Requested ip double lookup.");
    char host[64];
    char* full = NULL;
    KxUrl6 copy;
    if ((rc = AddressCopy(url, &copy, host, sizeof host, &full)) != KX_ERROR_SUCCESS) return rc;
    KxCategoryEx local[kLocalCategories];
    uint32_t found = 0;
    /* Regular expressions are switched off with the last argument, so only the index and the
       records can supply a category for the address. */
    rc = KxDatabaseLookupExplicit(handle, &copy, local, kLocalCategories, &found, 0);
    /* Freed before the result is checked so that the error return does not leak it; the copy that
       points to it is not used again. */
    KxFreeHeapO(full);
    if (rc != KX_ERROR_SUCCESS) {
      KxTraceDebug("KxDatabaseV6LookupNoLock: KxDatabaseLookupExplicit returned an error on double lookup.");
      return rc;
    }
    /* An uncategorized result leaves the earlier answer alone; otherwise this one replaces it,
       even one that came from an embedded URL. */
    if (found >= 1 && local[0].category != KX_UNCATEGORIZED_CATEGORY_NUMBER) {
      memset(categories, 0, (size_t)capacity * sizeof *categories);
      /* Unlike the embedded answer, this one is cut to fit: 10 found with a capacity of 8 keeps
         the first 8 and still succeeds. */
      const uint32_t kept = found < capacity ? found : capacity;
      memcpy(categories, local, (size_t)kept * sizeof *categories);
      *count = kept;
    }
  }
  return KX_ERROR_SUCCESS;
}
