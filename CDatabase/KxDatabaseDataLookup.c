/*
 * Answers which categories a URL has by walking the site records of an opened database. A host
 * name or an address leads through its index to a site offset, and KxDatabaseDataFindByFilename
 * reads the record there: it picks the protocol block, then the best stored path, then adds that
 * place's categories to the caller's array. The file pointer's position is passed from step to
 * step, so where a function starts and leaves it matters. URLs inside URLs go back through
 * KxDatabaseLookupNoLock. Nothing here takes a lock, so the caller must have serialised access.
 */
#include "KxDatabaseDataLookup.h"

#include <string.h>
#include <sys/time.h>

#include "KxCEIPAddress.h"
#include "KxCategoryArray.h"
#include "KxCompleteUrl.h"
#include "KxDatabase.h"
#include "KxDatabaseHandle.h"
#include "KxDatabaseLookup.h"
#include "KxHostIndexV7.h"
#include "KxMemory.h"
#include "KxSiteIndexV7.h"
#include "KxTrace.h"
#include "KxUrlMask.h"
#include "KxUtilities.h"

/* The block type that holds HTTP data, compared with both the stored type and the URL's protocol.
   The three category numbers below have special handling: 162 starts the embedded-URL step, 165
   survives its override, and 146 is what a permitted address gets. */
#define KX_HTTP_BLOCK 2
#define KX_EMBEDDED_URL_CATEGORY 162
#define KX_SAFE_SEARCH_CATEGORY 165
#define KX_PERMITTED_CATEGORY 146

/* The index is used as it is: m_functionsIndex must be 0 or 1, which is what
   KxDatabaseDataSetupFunctionPointers sets. */
static const KxDBDataFunctions* Row(const KxDatabaseData* data) { return &g_ddFunctions[data->m_functionsIndex]; }

/* Plain ASCII only, so the result does not depend on the locale: 'A' (65) becomes 'a' (97) and
   bytes above 127 stay as they are. */
static uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? (uint8_t)(c + 32) : c; }

/* ---- host names ---- */

int KxDatabaseDataCompareHostname(KxFilePointer* p, const char* hostname, uint32_t length, uint32_t* storedLength) {
  /* Answers -1, 0 or 1 for the order and -2 for a read failure. Just the caller's name is lowered,
     so stored names have to be in lower case to match. A stored length of 0 also answers 0, which
     is why callers must look at *storedLength too. After a difference the pointer stands inside
     the stored name. */
  uint32_t stored = 0;
  if (KxFilePointerReadExtValue(p, &stored) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataCompareHostname: Failed to read pcHostname length.");
    return -2;
  }
  *storedLength = stored;
  if (stored == 0) return 0;
  uint32_t n = length < stored ? length : stored;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t c = 0;
    if (KxFilePointerReadUChar(p, &c) != 0) {
      KX_TRACE_ERROR("KxDatabaseDataCompareHostname: Failed to read pcHostname.");
      return -2;
    }
    /* Both sides are compared as signed bytes: 0xE9 counts as -23 and so sorts before 'a' (97). */
    int8_t mine = (int8_t)Lower((uint8_t)hostname[i]), theirs = (int8_t)c;
    if (mine != theirs) return mine < theirs ? -1 : 1;
  }
  return length == stored ? 0 : length > stored ? 1 : -1;
}

/* A site offset of 0 with success means not found. The hash item lists candidate records, so a
   name is checked in the data file before its record counts. A record at the wanted level wins at
   once; failing that, the matching record with the lowest level above it is taken. Searching level
   1 among matches of levels 3 and 2 gives the one of level 2. */
KX_ERROR_CODE KxDatabaseDataFindByHostname(KxFileBufferCB* control, void* hostIndex, KxFilePointer* p,
                                           const char* hostname, uint32_t length, uint32_t level,
                                           uint32_t* siteOffset) {
  *siteOffset = 0;
  /* The limit also protects the cast to 16 bits below, where 65537 would turn into 1 and search
     for a one-byte name. */
  if (length == 0 || length > 0xFFFF) return KX_ERROR_SUCCESS; /* no stored name is that long */
  const KxHostIndexV7HashArrayItem* item = NULL;
  KX_ERROR_CODE rc = KxHostIndexV7Find(hostIndex, control, &item, hostname, (uint16_t)length);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseDataFindByHostname: Failed to find pcHostname in host index.");
    return rc;
  }
  if (item == NULL) return KX_ERROR_SUCCESS;
  uint32_t count = KxHostIndexV7ItemCount(item), bestLevel = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < count; ++i) {
    KxHostIndexV7Record r = KxHostIndexV7ItemRecord(item, i);
    if (r.m_host < level || (r.m_host >= bestLevel && r.m_host != level)) continue;
    if (KxFilePointerSeek(p, r.m_hostOffset) != 0) {
      KX_TRACE_ERROR("KxDatabaseDataFindByHostname: Failed to seek database pointer.");
      return KX_ERROR_DB_POINTER_SEEK;
    }
    uint32_t stored = 0;
    int cmp = KxDatabaseDataCompareHostname(p, hostname, length, &stored);
    if (cmp == -2) {
      KX_TRACE_ERROR("KxDatabaseDataFindByHostname: KxDatabaseDataCompareHostname failed.");
      return KX_ERROR_DB_POINTER_READ;
    }
    if (cmp != 0 || stored == 0) continue;
    if (r.m_host == level) {
      *siteOffset = r.m_siteOffset;
      return KX_ERROR_SUCCESS;
    }
    bestLevel = r.m_host;
    *siteOffset = r.m_siteOffset;
  }
  return KX_ERROR_SUCCESS;
}

/* Searches `name` at `level` and reads its site; *hit when entries were
 * added. */
static KX_ERROR_CODE SearchAndRead(KxFilePointer* p, KxFileBufferCB* control, KxDatabaseDataParams* params,
                                   const char* name, uint32_t length, uint32_t level, int* hit) {
  /* A name can be found and still give no hit when its site record adds no category, and the
     search then goes on with the next name. The test is on the whole count, so entries already in
     the array count as well once a site is found. */
  uint32_t site = 0;
  *hit = 0;
  KX_ERROR_CODE rc = KxDatabaseDataFindByHostname(control, params->m_data->m_hostIndex, p, name, length, level, &site);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseDataLookup: Hostname lookup failed.");
    return rc;
  }
  if (site == 0) return KX_ERROR_SUCCESS;
  if ((rc = KxDatabaseDataFindByFilename(params, p, site, 0)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseDataLookup: Failed to find category information.");
    return rc;
  }
  *hit = *params->m_numberOfCategories > 0;
  return KX_ERROR_SUCCESS;
}

/* Tries the full name first, then shorter names, first at the domain level and then at the top
   level. For a.b.com without an address, the domain round searches a.b.com and b.com, and the last
   round a.b.com, b.com and com. The first hit ends the search. */
KX_ERROR_CODE KxDatabaseDataHostnameLookup(KxDatabaseHandle* handle, KxFilePointer* p, KxFileBufferCB* control,
                                           KxDatabaseDataParams* params) {
  const KxUrl6* url = params->m_url;
  const char* host = url->pHostname;
  uint32_t length = url->hostnameLen;
  if (host == NULL || length == 0) return KX_ERROR_SUCCESS;
  int hit = 0;
  KX_ERROR_CODE rc = SearchAndRead(p, control, params, host, length, KX_HOST_KIND_HOSTNAME, &hit);
  if (rc != KX_ERROR_SUCCESS) return rc;
  if (hit) {
    /* A hit with the embedded-URL category may be replaced by the categories of the URL inside; a
       page without that category skips the work. */
    if (params->m_useEmbeddedURL &&
        KxDatabaseDataFoundEmbeddedUrl(params->m_categories, *params->m_numberOfCategories)) {
      uint8_t found = 0;
      if ((rc = KxDatabaseDataCategorizeEmbeddedURL(handle, params, &found)) != KX_ERROR_SUCCESS)
        KX_TRACE_ERROR("KxDatabaseDataLookup: Embedded URL Lookup failed.");
    }
    return rc;
  }
  if (!KxCEIPAddressIsZero(&params->m_ipAddress)) return KX_ERROR_SUCCESS;
  for (uint32_t level = KX_HOST_KIND_DOMAIN; level <= KX_HOST_KIND_TLD; ++level) {
    const char* name = host;
    uint32_t left = length;
    for (;;) {
      const char* dot = memchr(name, '.', left);
      /* Level 1 never searches a name without a dot; level 2 does. */
      if (dot == NULL && level == KX_HOST_KIND_DOMAIN) break;
      if ((rc = SearchAndRead(p, control, params, name, left, level, &hit)) != KX_ERROR_SUCCESS) return rc;
      if (hit) return KX_ERROR_SUCCESS;
      if (dot == NULL) break;
      left -= (uint32_t)(dot + 1 - name);
      name = dot + 1;
      /* A name ending in a dot, such as "com.", leaves nothing after the cut, and the round ends
         without a search for an empty name. */
      if (left == 0) break;
    }
  }
  return KX_ERROR_SUCCESS;
}

/* ---- site records ---- */

int KxDatabaseDataCompareFilename(KxFilePointer* p, const char* path, uint32_t length, uint32_t* storedLength) {
  /* Answers 0 both for an equal path and for a stored path that is a prefix of the URL's, so
     callers compare *storedLength with their own length. For /a/b the stored path /a gives 0 with
     a stored length of 2, while for /a the stored /a/b gives -1. In these cases the pointer ends
     on the stored path's category count; -2 is a read failure. */
  if (path == NULL) {
    KX_TRACE_ERROR("KxDatabaseDataCompareFilename: Null pointer passed for filename.");
    return -2;
  }
  uint32_t stored = 0;
  if (KxFilePointerReadExtValue(p, &stored) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataCompareFilename: Failed to read filename length from database.");
    return -2;
  }
  *storedLength = stored;
  uint32_t n = length < stored ? length : stored, i = 0;
  int result = 0;
  for (; i < n; ++i) {
    uint8_t c = 0;
    if (KxFilePointerReadUChar(p, &c) != 0) {
      KX_TRACE_ERROR("KxDatabaseDataCompareFilename: Failed to read filename from database.");
      return -2;
    }
    int8_t mine = (int8_t)Lower((uint8_t)path[i]), theirs = (int8_t)c;
    if (mine != theirs) {
      result = mine < theirs ? -1 : 1;
      /* Counts the differing byte as read, so the skip below is right: with 10 stored bytes and a
         difference at index 3, i becomes 4 and 6 bytes are left to skip. */
      ++i;
      break;
    }
  }
  if (result == 0 && length < stored) result = -1;
  /* Always leaves the pointer after the stored path. */
  if (i < stored && KxFilePointerIncrement(p, (int64_t)(stored - i)) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataFindByFilename: Failed to increment database pointer.");
    /* A positive error code that shares the return value with the order, so callers test for it
       before they read the sign. */
    return KX_ERROR_DB_POINTER_SEEK;
  }
  return result;
}

/* The return value is 0 or a failure; the comparison comes back in the out parameters. *match is 0
   for equal, 1 for a stored path that is a proper prefix and 2 otherwise, *weight counts the equal
   leading bytes, and *direction is meant to be read as a signed byte. With match 0 or 1 the
   pointer stands on the category count; with 2 it can be inside the stored path and must be placed
   again. */
int KxDatabaseDataCompareFilenameEx(KxFilePointer* p, const char* path, uint32_t length, uint32_t* weight,
                                    uint8_t* match, uint8_t* direction) {
  if (path == NULL) {
    KX_TRACE_ERROR("KxDatabaseDataCompareFilenameEx: Null pointer passed for filename.");
    return -2;
  }
  uint32_t stored = 0;
  if (KxFilePointerReadExtValue(p, &stored) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataCompareFilenameEx: Failed to read filename length from database.");
    return -2;
  }
  uint32_t n = length < stored ? length : stored;
  *weight = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t c = 0;
    if (KxFilePointerReadUChar(p, &c) != 0) {
      KX_TRACE_ERROR("KxDatabaseDataCompareFilenameEx: Failed to read filename from database.");
      return -1;
    }
    uint8_t mine = Lower((uint8_t)path[i]);
    /* 'b' against a stored 'a' gives a direction of 1, and 'a' against 'b' gives 255, which is -1
       as a signed byte; the halving search goes right or left by that sign. */
    if (mine != c) {
      *direction = (uint8_t)(mine - c);
      *match = 2;
      return 0;
    }
    ++*weight;
  }
  if (length < stored) {
    *direction = 255;
    *match = 2;
  } else if (stored < length) {
    *direction = 1;
    *match = 1;
  } else {
    *direction = 0;
    *match = 0;
  }
  return 0;
}

/* Finds the longest fitting prefix path through ranges of positions, each naming its prefix path
   in m_index and the next shorter one in m_parentID. It climbs until a stored length fits in
   weight: with 5 shared bytes, a prefix of 9 is passed over and its parent of 4 is taken. That
   parent matches the URL because it lies within the shared bytes. The hop limit ends a chain that
   loops, n + 1 marks a path without a parent, and *offset is that of the prefix's category count. */
#define KX_META_SEARCH(NAME, TYPE, END)                                                                       \
  int NAME(const KxSiteIndexEntry* e, KxFilePointer* p, uint32_t position, uint32_t weight, uint8_t* found,  \
           uint32_t* offset) {                                                                                \
    const TYPE* el = (const TYPE*)e->m_miscData->m_entries;                                                   \
    uint32_t n = e->m_miscData->m_numberOfEntries, low = 0, high = n, at = n;                                 \
    *found = 0;                                                                                               \
    while (low < high) {                                                                                      \
      uint32_t mid = low + (high - low) / 2;                                                                  \
      if (position < el[mid].m_start)                                                                         \
        high = mid;                                                                                           \
      else if (position > el[mid].m_end)                                                                      \
        low = mid + 1;                                                                                        \
      else {                                                                                                  \
        at = mid;                                                                                             \
        break;                                                                                                \
      }                                                                                                       \
    }                                                                                                         \
    /* A path with prefixes of its own lies in no range: start at the      */                                 \
    /* range its own ranges name as their parent.                          */                                 \
    for (uint32_t i = 0; at == n && i < n; ++i)                                                               \
      if (el[i].m_index == position) at = el[i].m_parentID == (END) ? n + 1 : el[i].m_parentID;                \
    for (uint32_t hops = 0; at < n && hops <= n; ++hops) {                                                    \
      uint32_t length = 0;                                                                                    \
      if (el[at].m_index >= e->m_numberOfEntries || KxFilePointerSeek(p, e->m_dbOffsets[el[at].m_index]) != 0) { \
        KX_TRACE_ERROR(#NAME ": KxFilePointerSeek failed.");                                                  \
        return -1;                                                                                            \
      }                                                                                                       \
      if (KxFilePointerReadExtValue(p, &length) != 0) {                                                       \
        KX_TRACE_ERROR(#NAME ": Failed to read filename length from database.");                              \
        return -2;                                                                                            \
      }                                                                                                       \
      if (length <= weight) {                                                                                 \
        *found = 1;                                                                                           \
        *offset = KxFilePointerGetOffset(p) + length;                                                         \
        return 0;                                                                                             \
      }                                                                                                       \
      if (el[at].m_parentID == (END)) break;                                                                  \
      at = el[at].m_parentID;                                                                                 \
    }                                                                                                         \
    return 0;                                                                                                 \
  }

/* One search per record layout; the last argument is the layout's value for no parent. The caller
   has to choose the one that KxSiteIndexV7Width gives for the site, since the entries are read
   through a cast. */
KX_META_SEARCH(KxDatabaseDataMetaBinarySearchLow, KxSiteIndexEntryDataLow, 0xFFu)
KX_META_SEARCH(KxDatabaseDataMetaBinarySearchMid, KxSiteIndexEntryDataMid, 0xFFFFu)
KX_META_SEARCH(KxDatabaseDataMetaBinarySearchHi, KxSiteIndexEntryDataHi, 0xFFFFFFFFu)

/* Compares the URL's path with the stored path at `position`; -1 on a
 * failure (traced). */
static int CompareAt(const KxSiteIndexEntry* e, uint32_t position, KxFilePointer* p, const KxUrl6* url,
                     uint32_t* weight, uint8_t* match, uint8_t* direction) {
  if (KxFilePointerSeek(p, e->m_dbOffsets[position]) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataBinarySearchForFilenameEx: KxFilePointerSeek failed.");
    return -1;
  }
  if (KxDatabaseDataCompareFilenameEx(p, url->pFilename, url->filenameLen, weight, match, direction) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataBinarySearchForFilenameEx: KxDatabaseDataCompareFilenameEx failed.");
    return -1;
  }
  return 0;
}

/* The longest stored prefix of the URL's path. A prefix met by the halving
 * is kept only while no path met shares more with the URL's path: a longer
 * prefix can hide between the visited paths, and it is then an ancestor of
 * the path that shares the most, found through the prefix chain. */
int KxDatabaseDataBinarySearchForFilenameEx(KxDatabaseData* data, const KxUrl6* url, KxFilePointer* p) {
  /* On entry the pointer must stand at the site's offset, which is the key of the site index.
     Answers 1 with the pointer on the chosen path's category count, 0 when no stored path fits,
     and -1 on a failure. After 0 the caller has to place the pointer again. */
  if (data->m_siteIndex == NULL || Row(data)->m_siteIndexFind == NULL) return 0;
  const KxSiteIndexEntry* e = Row(data)->m_siteIndexFind(data->m_siteIndex, KxFilePointerGetOffset(p));
  if (e == NULL || e->m_numberOfEntries == 0) return 0;
  /* Signed and wide, so that high can become -1 when even the first path sorts after the URL's; an
     unsigned value would wrap and keep the loop running. */
  int64_t low = 0, high = (int64_t)e->m_numberOfEntries - 1;
  int64_t prefixAt = -1, partialAt = -1;
  uint32_t prefixOffset = 0, prefixWeight = 0, bestWeight = 0;
  while (low <= high) {
    int64_t mid = (low + high) / 2;
    uint32_t weight = 0;
    uint8_t match = 2, direction = 0;
    if (CompareAt(e, (uint32_t)mid, p, url, &weight, &match, &direction) != 0) return -1;
    if (match == 0) return 1;
    if (match == 1 && (prefixAt < 0 || weight > prefixWeight)) {
      prefixAt = mid;
      prefixWeight = weight;
      prefixOffset = KxFilePointerGetOffset(p);
    } else if (match == 2 && weight > bestWeight) {
      partialAt = mid;
      bestWeight = weight;
    }
    /* For a stored prefix direction is 1, so the search goes right, where longer paths with that
       prefix sort. */
    if ((int8_t)direction > 0)
      low = mid + 1;
    else
      high = mid - 1;
  }
  /* Take the stored paths /a, /a/b, /a/c, /a/d and the URL's path /a/e. The halving visits
     positions 1, 2 and 3, finds no prefix and keeps position 1 with 3 shared bytes; /a at position
     0 was not visited. The steps below find it from position 1. */
  if (partialAt >= 0 && (prefixAt < 0 || bestWeight > prefixWeight)) {
    uint8_t found = 0;
    uint32_t offset = 0;
    if (e->m_miscData != NULL && e->m_miscData->m_numberOfEntries > 0) {
      uint32_t width = KxSiteIndexV7Width(e->m_numberOfEntries);
      int rc = width == 1   ? KxDatabaseDataMetaBinarySearchLow(e, p, (uint32_t)partialAt, bestWeight, &found, &offset)
               : width == 2 ? KxDatabaseDataMetaBinarySearchMid(e, p, (uint32_t)partialAt, bestWeight, &found, &offset)
                            : KxDatabaseDataMetaBinarySearchHi(e, p, (uint32_t)partialAt, bestWeight, &found, &offset);
      if (rc < 0) {
        KX_TRACE_ERROR("KxDatabaseDataBinarySearchForFilenameEx: Meta data search failed.");
        return -1;
      }
    } else {
      /* Without range data the paths before partialAt are read one after another. A prefix sorts
         before the paths that extend it, and longer prefixes come later, so the first one met
         going back is the longest. */
      for (int64_t i = partialAt - 1; !found && i >= 0; --i) {
        uint32_t weight = 0;
        uint8_t match = 2, direction = 0;
        if (CompareAt(e, (uint32_t)i, p, url, &weight, &match, &direction) != 0) return -1;
        if (match != 2) {
          found = 1;
          offset = KxFilePointerGetOffset(p);
        }
      }
    }
    if (found) {
      /* A value that is not negative is enough here, as prefixOffset now holds the place and the
         position is not used again. */
      prefixAt = 0;
      prefixOffset = offset;
    }
  }
  if (prefixAt < 0) return 0;
  /* Comparisons made after the prefix was seen have moved the pointer, so it is set back to the
     saved category count. */
  if (KxFilePointerSeek(p, prefixOffset) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataBinarySearchForFilenameEx: KxFilePointerSeek failed.");
    return -1;
  }
  return 1;
}

/* Needs the same entry position and gives the same kind of answer as the Ex form, but keeps the
   last prefix met and uses no range data. Fewer than 10 paths are read in order, so with sorted
   paths the last prefix is the longest; from 10 on the list is halved. */
int KxDatabaseDataBinarySearchForFilename(KxDatabaseData* data, const KxUrl6* url, KxFilePointer* p) {
  if (data->m_siteIndex == NULL || Row(data)->m_siteIndexFind == NULL) return 0;
  const KxSiteIndexEntry* e = Row(data)->m_siteIndexFind(data->m_siteIndex, KxFilePointerGetOffset(p));
  if (e == NULL || e->m_numberOfEntries == 0) return 0;
  uint32_t n = e->m_numberOfEntries, lastPrefix = 0;
  int havePrefix = 0;
  int64_t low = 0, high = (int64_t)n - 1;
  const int linear = n < 10;
  uint32_t i = 0;
  while (linear ? i < n : low <= high) {
    int64_t at = linear ? (int64_t)i++ : (low + high) / 2;
    uint32_t stored = 0;
    if (KxFilePointerSeek(p, e->m_dbOffsets[at]) != 0) {
      KX_TRACE_ERROR("KxDatabaseDataBinarySearchForFilename: KxFilePointerSeek failed.");
      return -1;
    }
    int cmp = KxDatabaseDataCompareFilename(p, url->pFilename, url->filenameLen, &stored);
    /* Tested before cmp is used as an order, because the seek code is positive and would pass for
       larger. */
    if (cmp == -2 || cmp == KX_ERROR_DB_POINTER_SEEK) {
      KX_TRACE_ERROR("KxDatabaseDataBinarySearchForFilename: KxDatabaseDataCompareFilename failed.");
      return -1;
    }
    if (cmp == 0 && stored == url->filenameLen) return 1;
    if (cmp == 0) {
      havePrefix = 1;
      lastPrefix = KxFilePointerGetOffset(p);
    }
    if (!linear) {
      /* Zero also goes right: a longer prefix or the equal path sorts after the prefix just met. */
      if (cmp >= 0)
        low = at + 1;
      else
        high = at - 1;
    }
  }
  if (!havePrefix) return 0;
  if (KxFilePointerSeek(p, lastPrefix) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataBinarySearchForFilename: KxFilePointerSeek failed.");
    return -1;
  }
  return 1;
}

static KX_ERROR_CODE ReadCount(KxFilePointer* p, uint32_t* count) {
  if (KxFilePointerReadExtValue(p, count) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataFindByFilename: Failed to read number of categories.");
    return KX_ERROR_DB_POINTER_READ;
  }
  return KX_ERROR_SUCCESS;
}

static KX_ERROR_CODE SkipCategories(KxFilePointer* p, uint32_t count) {
  /* A category takes two bytes. The product is made in 64 bits, since 0x80000000 times 2 would be
     0 in 32. */
  if (count > 0 && KxFilePointerIncrement(p, (int64_t)count * 2) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataFindByFilename: Failed to increment database pointer.");
    return KX_ERROR_DB_POINTER_SEEK;
  }
  return KX_ERROR_SUCCESS;
}

static KX_ERROR_CODE Seek(KxFilePointer* p, uint32_t offset) {
  if (KxFilePointerSeek(p, offset) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataFindByFilename: Failed to seek database pointer.");
    return KX_ERROR_DB_POINTER_SEEK;
  }
  return KX_ERROR_SUCCESS;
}

/* Non-HTTP path step: the equal path, else the last prefix path. On return
 * the pointer is at the chosen path's category count (*path set) or after
 * the path list. */
static KX_ERROR_CODE ScanPaths(KxDatabaseDataParams* params, KxFilePointer* p, int* path) {
  /* The pointer must stand at the block's body, laid out as the site's own categories, the number
     of paths, and then per path its length, bytes and categories. ReadBlock calls this just for a
     URL that has a path. */
  const KxUrl6* url = params->m_url;
  uint32_t count = 0, paths = 0, chosen = 0;
  KX_ERROR_CODE rc;
  *path = 0;
  if ((rc = ReadCount(p, &count)) != KX_ERROR_SUCCESS || (rc = SkipCategories(p, count)) != KX_ERROR_SUCCESS) return rc;
  if (KxFilePointerReadExtValue(p, &paths) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataFindByFilename: Failed to read number of categories.");
    return KX_ERROR_DB_POINTER_READ;
  }
  for (uint32_t i = 0; i < paths; ++i) {
    uint32_t stored = 0;
    int cmp = KxDatabaseDataCompareFilename(p, url->pFilename, url->filenameLen, &stored);
    if (cmp == -2 || cmp == KX_ERROR_DB_POINTER_SEEK) {
      KX_TRACE_ERROR("KxDatabaseDataFindByFilename: KxDatabaseDataCompareFilename failed.");
      return KX_ERROR_DB_POINTER_READ;
    }
    /* A later prefix replaces an earlier one: for /a/b/c the paths /a and /a/b leave the offset of
       /a/b. An equal path ends the scan. */
    uint32_t at = KxFilePointerGetOffset(p);
    if (cmp == 0) {
      *path = 1;
      chosen = at;
      if (stored == url->filenameLen) break;
    }
    if ((rc = ReadCount(p, &count)) != KX_ERROR_SUCCESS || (rc = SkipCategories(p, count)) != KX_ERROR_SUCCESS)
      return rc;
  }
  return *path ? Seek(p, chosen) : KX_ERROR_SUCCESS;
}

/* A full array ends the loop without an error; the categories left over are dropped, and the
   caller still gets success. */
static KX_ERROR_CODE AddCategories(KxDatabaseDataParams* params, KxFilePointer* p, uint32_t count) {
  for (uint32_t i = 0; i < count && *params->m_numberOfCategories < params->m_maxCategories; ++i) {
    uint16_t category = 0;
    if (KxFilePointerReadUShort(p, &category) != 0) {
      KX_TRACE_ERROR("KxDatabaseDataFindByFilename: Failed to read category number.");
      return KX_ERROR_DB_POINTER_READ;
    }
    if (KxDatabaseAddCategoryToArray(category, 0, 0, KX_REASON_SITE_INDEX, params->m_categories,
                                     params->m_maxCategories, params->m_numberOfCategories) < 0) {
      KX_TRACE_ERROR("KxDatabaseDataFindByFilename: Failed to add category number to array.");
      return KX_ERROR_CATEGORY_LIST_ADD;
    }
  }
  return KX_ERROR_SUCCESS;
}

/* Reads one protocol block whose body starts at `body`. *empty: a non-HTTP
 * block gave no category at path and site level. */
static KX_ERROR_CODE ReadBlock(KxDatabaseDataParams* params, KxFilePointer* p, uint32_t siteOffset, uint32_t body,
                               int http, uint8_t protocolOnly, int* empty) {
  /* Looks for a path first and falls back to the site's own categories at body. With protocolOnly,
     or a URL without a path, it goes straight to the site level. An HTTP path found with no
     categories adds nothing and does not fall back, while another protocol's does. */
  const KxUrl6* url = params->m_url;
  KX_ERROR_CODE rc;
  int path = 0;
  *empty = 0;
  if (!protocolOnly && url->pFilename != NULL && url->filenameLen > 0) {
    if (http) {
      /* The path search uses the site's offset as its key, so the pointer goes back from the block
         to the start of the site record. */
      if ((rc = Seek(p, siteOffset)) != KX_ERROR_SUCCESS) return rc;
      int found = KxDatabaseDataBinarySearchForFilenameEx(params->m_data, url, p);
      if (found < 0) {
        KX_TRACE_ERROR("KxDatabaseDataFindByFilename: Filename lookup failed.");
        return KX_ERROR_DB_POINTER_READ;
      }
      path = found;
    } else {
      if ((rc = Seek(p, body)) != KX_ERROR_SUCCESS || (rc = ScanPaths(params, p, &path)) != KX_ERROR_SUCCESS)
        return rc;
    }
  }
  if (!path && (rc = Seek(p, body)) != KX_ERROR_SUCCESS) return rc;
  uint32_t count = 0;
  if ((rc = ReadCount(p, &count)) != KX_ERROR_SUCCESS) return rc;
  if (!http && count == 0 && path) {
    if ((rc = Seek(p, body)) != KX_ERROR_SUCCESS || (rc = ReadCount(p, &count)) != KX_ERROR_SUCCESS) return rc;
  }
  /* Tells the caller to try the HTTP block. An HTTP block never sets *empty, so its result is
     final, even with nothing added. */
  if (!http && count == 0) {
    *empty = 1;
    return KX_ERROR_SUCCESS;
  }
  return AddCategories(params, p, count);
}

/* A site record is a number of blocks, and a block is a size, a type and a body. An HTTP URL reads
   the first block of type 2. Another protocol reads its own block first and turns to the HTTP
   block when its own is absent or empty. A site without a usable block is a success that adds
   nothing. */
KX_ERROR_CODE KxDatabaseDataFindByFilename(KxDatabaseDataParams* params, KxFilePointer* p, uint32_t siteOffset,
                                           uint8_t protocolOnly) {
  KX_ERROR_CODE rc = Seek(p, siteOffset);
  if (rc != KX_ERROR_SUCCESS) return rc;
  uint32_t blocks = 0;
  if (KxFilePointerReadExtValue(p, &blocks) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataFindByFilename: Failed to read number of protocols.");
    return KX_ERROR_DB_POINTER_READ;
  }
  int http = params->m_url->protocol == KX_HTTP_BLOCK;
  int haveHttp = 0;
  /* next and k live outside the loops, so after an empty block the scan continues behind it and
     not from the start. */
  uint32_t httpBody = 0, next = KxFilePointerGetOffset(p), k = 0;
  for (;;) {
    int taken = 0;
    uint32_t body = 0;
    while (!taken && k < blocks) {
      uint32_t size = 0;
      uint16_t type = 0;
      if ((rc = Seek(p, next)) != KX_ERROR_SUCCESS) return rc;
      if (KxFilePointerReadExtValue(p, &size) != 0) {
        KX_TRACE_ERROR("KxDatabaseDataFindByFilename: Failed to read protocol size.");
        return KX_ERROR_DB_POINTER_READ;
      }
      /* size counts the two type bytes, so a smaller value would wrap in the subtraction below. */
      if (KxFilePointerReadUShort(p, &type) != 0 || size < 2) {
        KX_TRACE_ERROR("KxDatabaseDataFindByFilename: Failed to read protocol type.");
        return KX_ERROR_DB_POINTER_READ;
      }
      body = KxFilePointerGetOffset(p);
      /* With a body at 500 and a size of 10 the next block starts at 508, wherever the reading of
         this one stops. */
      next = body + (size - 2);
      ++k;
      if (http ? type == KX_HTTP_BLOCK : (int32_t)type == params->m_url->protocol) {
        taken = 1;
      } else if (!http && type == KX_HTTP_BLOCK && !haveHttp) {
        /* Remembers the first HTTP block passed on the way, so that the fallback needs no second
           scan. */
        haveHttp = 1;
        httpBody = body;
      }
    }
    if (!taken) {
      if (http || !haveHttp) return KX_ERROR_SUCCESS;
      http = 1; /* the URL is treated as HTTP from here on */
      body = httpBody;
    }
    int empty = 0;
    if ((rc = ReadBlock(params, p, siteOffset, body, http, protocolOnly, &empty)) != KX_ERROR_SUCCESS) return rc;
    if (!empty) return KX_ERROR_SUCCESS;
    /* The URL's own block was empty. If an HTTP block was passed already it is read now; otherwise
       the scan goes on and accepts only type 2. */
    http = 1;
    if (haveHttp) {
      if ((rc = ReadBlock(params, p, siteOffset, httpBody, 1, protocolOnly, &empty)) != KX_ERROR_SUCCESS) return rc;
      return KX_ERROR_SUCCESS;
    }
    /* No HTTP block yet: go on after the taken block. */
  }
}

/* ---- addresses ---- */

int KxDatabaseDataGetHostIP(KxDatabaseData* data, const char* hostname, uint32_t length, uint32_t* address,
                            char* text, uint32_t textSize, uint8_t useResolver, uint8_t checkNumeric,
                            double* elapsed) {
  return KxDatabaseDataGetHostIPFor(NULL, data, hostname, length, address, text, textSize, useResolver, checkNumeric,
                                    elapsed);
}

/* Answers 1 with *address and text filled, 0 when there is no address and -1 for bad arguments or
   a text buffer that is too small. The resolver is used when *address comes in as 0; a name that
   is not numeric with an address already present answers 0 and leaves it alone. */
int KxDatabaseDataGetHostIPFor(KxLookupNames* names, KxDatabaseData* data, const char* hostname, uint32_t length,
                               uint32_t* address, char* text, uint32_t textSize, uint8_t useResolver,
                               uint8_t checkNumeric, double* elapsed) {
  if (data == NULL || hostname == NULL || length == 0 || address == NULL || text == NULL || textSize == 0) {
    KX_TRACE_ERROR("KxDatabaseDataGetHostIP: Null pointer passed for one or more parameters.");
    return -1;
  }
  uint32_t found = 0;
  if (checkNumeric && CheckForNumeric(hostname, length, &found) == 0) {
    KxTraceDebug("KxDatabaseDataGetHostIP: numeric IP, bUseDNS=%d.", useResolver);
  } else if (useResolver && *address == 0) {
    double ms = 0;
    /* 0 ends this pass without an address, a negative state means the name has to be resolved
       here, and otherwise found and ms come from names. */
    const int known = names != NULL ? KxLookupNamesAnswer(names, hostname, &found, &ms) : -1;
    if (known == 0) return 0; /* this pass is dropped */
    KxTraceDebug("KxDatabaseDataGetHostIP: performing DNS lookup.");
    if (known < 0) {
      struct timeval start, end;
      KxGetTimeOfDay(&start);
      found = GetHostByNameSafely(hostname, 0);
      KxGetTimeOfDay(&end);
      ms = KxGetTimeDiffMls(&start, &end);
    }
    if (elapsed != NULL) *elapsed = ms;
    KxTraceDebug("KxDatabaseDataGetHostIP: DNS lookup returned %u", found);
    /* Both values mean no address. The time was handed out before this test, so a failed lookup is
       measured too. */
    if (found == 0xFFFFFFFFu || found == 0) {
      KxTraceDebug("KxDatabaseDataGetHostIP: DNS lookup failed.");
      return 0;
    }
  } else {
    return 0;
  }
  *address = found;
  char buffer[20];
  /* The top byte is the first part: 0x0A010203 becomes 10.1.2.3. The longest text has 15
     characters, so it fits in buffer with its terminator. */
  int n = snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", found >> 24, (found >> 16) & 255, (found >> 8) & 255,
                   found & 255);
  if (n < 0 || (uint32_t)n >= textSize) {
    *address = 0;
    return -1;
  }
  memcpy(text, buffer, (size_t)n + 1);
  KxTraceDebug("KxDatabaseDataGetHostIP: host IP: %s.", text);
  return 1;
}

/* Runs in three steps: resolve the host if the options ask for it, test the permitted sites, then
   look the address up in the IP index and read its site record. The URL's address is changed in
   place, so later steps such as the regular-expression fallback see the resolved one. */
KX_ERROR_CODE KxDatabaseDataIPLookup(KxDatabaseHandle* handle, KxFilePointer* p, KxDatabaseDataParams* params,
                                     double* elapsed) {
  KxUrl6* url = params->m_url;
  const uint32_t options = params->m_optionsBitMask;
  if (elapsed != NULL) *elapsed = 0;
  /* Automatic resolving fills in a missing address; the always option resolves even when one is
     present and replaces it. */
  if ((KxCEIPAddressIsZero(&url->ipAddress) && (options & KX_LKUP_CTRL_ENABLE_AUTO_DNS)) ||
      (options & KX_LKUP_CTRL_ENABLE_DNS_ALWAYS)) {
    uint32_t address = 0;
    char text[20];
    int rc = KxDatabaseDataGetHostIPFor(params->m_names, params->m_data, url->pHostname, url->hostnameLen, &address,
                                        text, sizeof text, 1, 0, elapsed);
    if (rc < 0) {
      KX_TRACE_ERROR("KxDatabaseDataLookup: KxDatabaseDataGetHostIP failed");
      return KX_ERROR_IP_LOOKUP_FAILED;
    }
    if (rc == 0) {
      /* A failed resolve adds the network error category but does not end the lookup: an address
         the URL already had is still tested below. */
      if (KxDatabaseAddCategoryToArray(KX_NETWORK_ERROR_CATEGORY_NUMBER, 0, 0, KX_REASON_CUSTOM_CATEGORIZATION,
                                       params->m_categories, params->m_maxCategories,
                                       params->m_numberOfCategories) < 0) {
        KX_TRACE_ERROR("KxDatabaseDataLookup: No space to add category");
        return KX_ERROR_NOT_ENOUGH_SPACE;
      }
    } else {
      /* Cleared as a whole first, so no part of an earlier address stays behind the one word
         written here. */
      memset(&url->ipAddress, 0, sizeof url->ipAddress);
      url->ipAddress.ipSize = 1;
      url->ipAddress.ipAddress.u6_addr32[0] = address;
    }
  }
  if (!KxCEIPAddressIsZero(&url->ipAddress) && (options & KX_LKUP_CTRL_ENABLE_PERMITTED_SITES)) {
    KxDatabase* database = KxDatabaseHandleGetDatabase(handle);
    if (database == NULL || database->m_shared == NULL) {
      KX_TRACE_ERROR("KxDatabaseDataLookup: Failed to get database pointer.");
      return KX_ERROR_NULL_POINTER;
    }
    if (KxPermittedSitesIPaddressMatch(&database->m_shared->m_permittedSites, &url->ipAddress)) {
      if (*params->m_numberOfCategories >= params->m_maxCategories) {
        KX_TRACE_ERROR("KxDatabaseDataLookup: Not enough space to return categories.");
        return KX_ERROR_NOT_ENOUGH_SPACE;
      }
      if (KxDatabaseAddCategoryToArray(KX_PERMITTED_CATEGORY, 0, 0, KX_REASON_PERMITTED_SITE, params->m_categories,
                                       params->m_maxCategories, params->m_numberOfCategories) < 0) {
        KX_TRACE_ERROR("KxDatabaseDataLookup: Failed to add a category.");
        return KX_ERROR_CATEGORY_LIST_ADD;
      }
      return KX_ERROR_SUCCESS;
    }
  }
  if (KxCEIPAddressIsZero(&url->ipAddress)) return KX_ERROR_SUCCESS;
  KxDatabaseData* data = params->m_data;
  uint32_t site = 0;
  if (data->m_ipIndex == NULL || Row(data)->m_ipIndexFind == NULL) return KX_ERROR_SUCCESS;
  KX_ERROR_CODE rc = Row(data)->m_ipIndexFind(data->m_ipIndex, &site, &url->ipAddress);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseDataLookup: Failed to find IP address in IP index.");
    return rc;
  }
  if (site == 0) return KX_ERROR_SUCCESS;
  if ((rc = KxDatabaseDataFindByFilename(params, p, site, 0)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxDatabaseDataLookup: Failed to find category information.");
  return rc;
}

/* ---- regular expressions ---- */

KX_ERROR_CODE KxDatabaseDataRegExLookup(KxDatabaseData* data, const KxRegExList* list, KxDatabaseDataParams* params,
                                        uint8_t uncategorize) {
  /* An empty list returns before the fallback below, so the uncategorized and network error
     entries are added here only after a list has been searched. */
  if (list == NULL || list->m_numberOfCategories == 0) return KX_ERROR_SUCCESS;
  KxTraceDebug("KxDatabaseDataRegExLookup: Performing regex lookup.");
  KX_ERROR_CODE rc = KxRegExListLookup(list, params->m_url, params->m_categories, params->m_maxCategories,
                                       params->m_numberOfCategories);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseDataRegExLookup: KxRegExListLookup failed.");
    return rc;
  }
  if (uncategorize != 1 || *params->m_numberOfCategories != 0) return KX_ERROR_SUCCESS;
  const uint32_t resolve = KX_LKUP_CTRL_ENABLE_DNS_ALWAYS | KX_LKUP_CTRL_ENABLE_AUTO_DNS;
  uint16_t category = KX_UNCATEGORIZED_CATEGORY_NUMBER;
  /* A zero address after resolving was asked for means the name gave no address, hence the network
     error. With version 7 data and both options off no resolving was asked for, so the site is
     just uncategorized. With other data a zero address is a network error whatever the options. */
  if (!KxCEIPAddressIsZero(&params->m_url->ipAddress) ||
      (data != NULL && data->m_magic == KXDB_MAGIC_NUMBER_V7 && !(params->m_optionsBitMask & resolve))) {
    KxTraceDebug("KxDatabaseDataRegExLookup: Site is uncategorized.");
  } else {
    KxTraceDebug("KxDatabaseDataRegExLookup: Zero url ip, so network error.");
    category = KX_NETWORK_ERROR_CATEGORY_NUMBER;
  }
  if (KxDatabaseAddCategoryToArray(category, 0, 0, KX_REASON_SITE_INDEX, params->m_categories,
                                   params->m_maxCategories, params->m_numberOfCategories) < 0) {
    KX_TRACE_ERROR("KxDatabaseDataRegExLookup: Failed to add a category.");
    return KX_ERROR_CATEGORY_LIST_ADD;
  }
  return KX_ERROR_SUCCESS;
}

/* ---- embedded URLs ---- */

uint8_t KxDatabaseDataFoundEmbeddedUrl(const KxCategoryEx* categories, uint32_t count) {
  return KxDatabaseCategoryInList(categories, count, KX_EMBEDDED_URL_CATEGORY);
}

/* Cuts the inner URL out of the client's URL and looks it up into the caller's separate array.
   Finding no inner URL is a success with *count 0. The position is stored before the lookup, so it
   can be set although nothing was categorised; KxDatabaseDataCategorizeEmbeddedURL clears it when
   no override takes place. */
KX_ERROR_CODE KxDatabaseDataLookupEmbeddedURL(KxDatabaseHandle* handle, KxDatabaseDataParams* params,
                                              KxCategoryEx* categories, uint32_t capacity, uint32_t* count) {
  *count = 0;
  KxDatabase* database = KxDatabaseHandleGetDatabase(handle);
  if (database == NULL || database->m_shared == NULL) {
    KX_TRACE_ERROR("KxDatabaseDataLookupEmbeddedURL: Failed to get database pointer.");
    return KX_ERROR_NULL_POINTER;
  }
  if (database->m_shared->m_embeddedUrls.m_numberOfEmbeddedUrls == 0 || params->m_clientFullUrl == NULL)
    return KX_ERROR_SUCCESS;
  KxEmbeddedUrlList* list = KxDatabaseHandleSharedGetEmbeddedUrlList(handle->m_handle);
  int32_t start = -1, end = -1;
  const KxUrl6* url = params->m_url;
  if (list == NULL || KxEmbeddedUrlListExtract(list, params->m_clientFullUrl, params->m_clientFullUrlLength,
                                               url->pHostname, url->hostnameLen, &url->ipAddress, &start,
                                               &end) != 0)
    return KX_ERROR_SUCCESS;
  /* The range must hold at least one byte, since end minus start becomes an unsigned length below;
     5 and 5, or a start of -1, is refused. */
  if (end <= start || start < 0) {
    KX_TRACE_ERROR("KxDatabaseDataLookupEmbeddedURL: Invalid start and end index for embedded URL.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  *params->m_embeddedUrlBegin = start;
  *params->m_embeddedUrlLength = end - start;
  uint32_t length = (uint32_t)(end - start);
  /* The extra zeroed byte ends the string, as KxUrlSetCompleteUrl gets no length. */
  char* text = (char*)KxCallocHeapO((size_t)length + 1, 1);
  if (text == NULL) {
    KX_TRACE_ERROR("KxDatabaseDataLookupEmbeddedURL: KxCalloc failed to allocate a string.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  /* Unescaping changes the text in place, so it works on a copy; the client's URL, to which the
     stored position refers, stays as it is. */
  memcpy(text, params->m_clientFullUrl + start, length);
  KxUrlInternalUnescape(text, length);
  if (KxTraceDebugAdmitted(KxCategorizationEngineGetTraceObject())) {
    KxMaskedUrl masked = KxUrlMaskPassword(text);
    KxTraceDebug("KxDatabaseDataLookupEmbeddedURL: Extracted Embedded Url: " KX_MASKED_URL_FORMAT,
                 KX_MASKED_URL_ARGS(masked));
  }
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  KxCompleteUrl complete;
  KxUrlInitCompleteUrl(&complete, NULL);
  if (KxUrlSetCompleteUrl(&complete, text) && complete.m_smallUrl.pHostname != NULL &&
      complete.m_smallUrl.pHostname[0] != '\0') {
    KxUrl6 inner = complete.m_smallUrl;
    KxUrlInitInternal(&inner);
    KxUrlWorkCopy work;
    /* The work copy is freed after the nested lookup, because inner is still used there; the free
       runs on the failure paths as well. */
    rc = KxUrlWorkCopyMake(&work, &inner, "embedded URL ");
    KxCEIPAddress address;
    if (rc == KX_ERROR_SUCCESS && (rc = KxUrlInternalNormalize(&inner, &address)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("Embedded URL normalizing failed.");
    if (rc == KX_ERROR_SUCCESS) {
      /* A copy of the parameters with its own URL, array and address; pointers not replaced, such
         as the status mask, are shared with the outer lookup. Clearing m_useEmbeddedURL stops the
         recursion at one level, so a URL inside the inner URL is not followed. */
      KxDatabaseDataParams nested = *params;
      nested.m_url = &inner;
      nested.m_categories = categories;
      nested.m_maxCategories = capacity;
      nested.m_numberOfCategories = count;
      nested.m_useEmbeddedURL = 0;
      nested.m_performDoubleLookup = 0;
      nested.m_ipAddress = address;
      nested.m_clientFullUrl = inner.pFullUrl;
      nested.m_clientFullUrlLength = inner.fullurlLen;
      if ((rc = KxDatabaseLookupNoLock(handle, &nested, KX_LOOKUP_TARGET_EMBEDDED_URL)) != KX_ERROR_SUCCESS)
        KX_TRACE_ERROR("KxDatabaseDataLookupEmbeddedURL: KxDatabaseLookupNoLock failed.");
    }
    KxUrlWorkCopyFree(&work);
  } else if (KxTraceDebugAdmitted(KxCategorizationEngineGetTraceObject())) {
    KxMaskedUrl masked = KxUrlMaskPassword(text);
    KxTraceDebug("Failed to determine hostname in Embedded URL " KX_MASKED_URL_FORMAT, KX_MASKED_URL_ARGS(masked));
  }
  KxUrlDestroyCompleteUrl(&complete);
  KxFreeHeapO(text);
  return rc;
}

/* Replaces the page's categories by those of the URL inside it. The inner result is built in
   local, so the page's entries are still there to fall back on. A failed inner lookup is not
   passed on to the caller; the one error answered is a failed re-adding of the safe search
   category. */
KX_ERROR_CODE KxDatabaseDataCategorizeEmbeddedURL(KxDatabaseHandle* handle, KxDatabaseDataParams* params,
                                                  uint8_t* found) {
  KxCategoryEx local[255];
  uint32_t localCount = 0, *count = params->m_numberOfCategories;
  /* Noted before the override, which overwrites the array this is read from. */
  const uint8_t safeSearch = KxDatabaseCategoryInList(params->m_categories, *count, KX_SAFE_SEARCH_CATEGORY);
  KxTraceDebug("KxDatabaseDataProcessEmbeddedURL: potential embeddedUrl, numcats: %d.", (int)*count);
  *found = 0;
  KX_ERROR_CODE rc = KxDatabaseDataLookupEmbeddedURL(handle, params, local, 255, &localCount);
  if (rc != KX_ERROR_SUCCESS) {
    KxMaskedUrl masked = KxUrlMaskPassword(params->m_clientFullUrl);
    KX_TRACE_ERROR("KxDatabaseDataProcessEmbeddedURL: Lookup failed for URL: <" KX_MASKED_URL_FORMAT ">.",
                   KX_MASKED_URL_ARGS(masked));
    localCount = 0;
    /* After a failure, entries 162 and 20 leave local with just 20. A lone entry is dropped
       instead, and the page ends up without categories. */
    if (*count > 1) {
      for (uint32_t i = 0; i < *count; ++i)
        if (params->m_categories[i].category != KX_EMBEDDED_URL_CATEGORY) local[localCount++] = params->m_categories[i];
    } else {
      *count = 0;
    }
  }
  /* Nothing useful came back, so the page's list stays as it now stands and the stored position is
     cleared. Of the inner result the first entry alone is looked at. */
  if (localCount == 0 || local[0].category == KX_UNCATEGORIZED_CATEGORY_NUMBER ||
      local[0].category == KX_NETWORK_ERROR_CATEGORY_NUMBER) {
    *params->m_embeddedUrlBegin = 0;
    *params->m_embeddedUrlLength = 0;
    return KX_ERROR_SUCCESS;
  }
  /* *found is 1 just for a real inner result; after the fallback it stays 0, though the list is
     rewritten and the status bit set in the same way. */
  KxTraceDebug("KxDatabaseDataProcessEmbeddedURL: EmbeddedUrl override.");
  *found = rc == KX_ERROR_SUCCESS;
  /* Entries beyond the caller's capacity are cut off: 8 results for a capacity of 5 keep the first
     5. */
  uint32_t n = localCount < params->m_maxCategories ? localCount : params->m_maxCategories;
  for (uint32_t i = 0; i < n; ++i) {
    /* Cleared first because only category and reason are carried over; other fields of the page's
       old entry must not stay with the new category. */
    memset(&params->m_categories[i], 0, sizeof params->m_categories[i]);
    params->m_categories[i].category = local[i].category;
    params->m_categories[i].reason = local[i].reason;
  }
  *count = n;
  /* The inner URL's list has just replaced the page's, so a safe search mark the page had is put
     back here. */
  if (safeSearch && KxDatabaseAddCategoryToArray(KX_SAFE_SEARCH_CATEGORY, 0, 0, KX_REASON_SITE_INDEX,
                                                 params->m_categories, params->m_maxCategories, count) < 0) {
    KX_TRACE_ERROR("KxDatabaseDataCategorizeEmbeddedURL: Failed to add a category.");
    return KX_ERROR_CATEGORY_LIST_ADD;
  }
  *params->m_statusBitMask |= KX_LKUP_STATUS_EMBEDDED_URL_PRESENT;
  return KX_ERROR_SUCCESS;
}
