/*
 * Holds URL patterns in three levels, category entries with pattern groups with patterns, and
 * loads, matches, merges, copies and writes them. Loading reads the nested records from a file
 * handle, either a standalone file or a section of the database, and checks each count against the
 * bytes left before it allocates. A lookup adds the category of each group that has a matching
 * pattern. Merging builds a new list from two others, while the copy functions keep a duplicate
 * that is refreshed when the source's version changes. An initialised list gets its own version
 * number, on which that refresh depends.
 */
#include "KxRegExList.h"

#include <stdio.h>
#include <string.h>

#include "KxCategorizationEngine.h"
#include "KxCategoryArray.h"
#include "KxDatabaseHeader.h"
#include "KxFileSystem.h"
#include "KxMemory.h"
#include "KxTrace.h"
#include "KxUtilities.h"

enum { kRegexSection = 296, kSharedReaderMode = 3 };

/* The last version handed out. The first initialised list gets 1, and a copy carries its source's
   number instead of drawing a new one. */
uint32_t s_regexVersion = 0;

#define LOAD_TRACE "KxRegExListLoadFromEncryptedFile: "

/* Whatever the list held is zeroed without being freed, so a used list goes through
   KxRegExListDestroy first. m_original is later passed down to the pattern groups when they are
   destroyed; lists made by KxRegExListCopy have 0 there. */
void KxRegExListInit(KxRegExList* self) {
  if (self == NULL) return;
  memset(self, 0, sizeof *self);
  self->m_original = 1;
  self->m_version = ++s_regexVersion;
}

/* Bytes from the handle's position to its end; no bound when unknown. */
static uint32_t BytesLeft(KxFileHandle* file) {
  uint32_t at = 0, end = 0;
  /* A handle without m_Tell cannot be measured, so the size checks let any count through and a
     short file shows up only as a failed read. */
  if (file->m_vt.m_Tell == NULL || file->m_vt.m_Tell(file->m_filePtr, &at) != 0) return UINT32_MAX;
  if (file->m_vt.m_Seek(file->m_filePtr, 0, SEEK_END) != 0 || file->m_vt.m_Tell(file->m_filePtr, &end) != 0) {
    /* The position is put back even when measuring fails, since the caller goes on reading from
       it. */
    file->m_vt.m_Seek(file->m_filePtr, at, SEEK_SET);
    return UINT32_MAX;
  }
  if (file->m_vt.m_Seek(file->m_filePtr, at, SEEK_SET) != 0) return UINT32_MAX;
  return end >= at ? end - at : 0;
}

/* A count whose smallest records cannot fit in what is left is a short read. */
static int Fits(uint32_t count, uint32_t recordSize, uint32_t left) {
  /* The product is taken in 64 bits so that it cannot wrap. With 3000 bytes left, 1000 records of
     at least 4 bytes need 4000 and are refused before anything is allocated. */
  return (uint64_t)count * recordSize <= left;
}

/* A pattern is stored as a type byte, a 16-bit length and that many bytes, so the smallest takes 3
   bytes, the size ReadGroup checks with. On failure the half-filled pattern stays in its group, to
   be released with the list. `left` was measured once at the start of the load, so it is an upper
   bound, not the exact remainder. */
static KX_ERROR_CODE ReadPattern(KxPattern* p, KxFileHandle* file, uint32_t left) {
  uint8_t type = 0;
  uint16_t length = 0;
  if (file->m_vt.m_ReadExactly(file->m_filePtr, &type, 1) != 0) {
    KX_TRACE_ERROR("KxRegExListReadPattern: Error Reading RegEx File.");
    return KX_ERROR_READ_FILE;
  }
  if (file->m_vt.m_ReadUShort(file->m_filePtr, &length) != 0) {
    KX_TRACE_ERROR("KxRegExListReadPattern: Error Reading RegEx File: size of pattern str.");
    return KX_ERROR_READ_FILE;
  }
  if (length == 0) return KX_ERROR_SUCCESS; /* an empty simple pattern */
  if (length > left) {
    KX_TRACE_ERROR("KxRegExListReadPattern: Error Reading RegEx File: pattern str.");
    return KX_ERROR_READ_FILE;
  }
  /* The extra zeroed byte terminates the text, which the file stores without a terminator. */
  p->m_pattern = KxCallocO((size_t)length + 1, 1);
  if (p->m_pattern == NULL) {
    KX_TRACE_ERROR("KxRegExListReadPattern: Error Reading RegEx File: allocating pattern.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  if (file->m_vt.m_ReadExactly(file->m_filePtr, p->m_pattern, length) != 0) {
    KX_TRACE_ERROR("KxRegExListReadPattern: Error Reading RegEx File: pattern str.");
    return KX_ERROR_READ_FILE;
  }
  p->m_patternLength = length;
  p->m_type = type;
  /* A regular expression is compiled exactly as written, since lower-casing would change escapes
     such as \D into \d. Other types are folded to lower case. */
  if (type == KX_REGEX) {
    KX_ERROR_CODE rc = KxPatternCompileRegEx(p);
    if (rc != 0) {
      KX_TRACE_ERROR("KxRegExListReadPattern: KxPatternCompileRegEx failed.");
      return rc;
    }
  } else {
    KxToLower(p->m_pattern);
  }
  KxPatternSetProtocol(p);
  return KX_ERROR_SUCCESS;
}

/* A group is stored as a 16-bit length with its common string, then a 16-bit count with its
   patterns. Two empty fields make the smallest group 4 bytes. With length 0, m_strstr stays null
   and KxRegExListLookup tries the patterns without a text check first. */
static KX_ERROR_CODE ReadGroup(KxPatternGroup* g, KxFileHandle* file, uint32_t left) {
  uint16_t length = 0, count = 0;
  if (file->m_vt.m_ReadUShort(file->m_filePtr, &length) != 0 || length > left) {
    KX_TRACE_ERROR(LOAD_TRACE "Error Reading RegEx File: size of simple pattern.");
    return KX_ERROR_READ_FILE;
  }
  if (length != 0) {
    g->m_strstr = KxCallocO((size_t)length + 1, 1);
    if (g->m_strstr == NULL) {
      KX_TRACE_ERROR(LOAD_TRACE "KxCalloc failed to allocate patternGroup->strstr.");
      return KX_ERROR_FAILED_ALLOCATION;
    }
    if (file->m_vt.m_ReadExactly(file->m_filePtr, g->m_strstr, length) != 0) {
      KX_TRACE_ERROR(LOAD_TRACE "Error Reading RegEx File: common string.");
      return KX_ERROR_READ_FILE;
    }
    g->m_strstrLength = length;
  }
  if (file->m_vt.m_ReadUShort(file->m_filePtr, &count) != 0 || !Fits(count, 3, left)) {
    KX_TRACE_ERROR(LOAD_TRACE "Error Reading RegEx File: number of patterns.");
    return KX_ERROR_READ_FILE;
  }
  if (count == 0) return KX_ERROR_SUCCESS;
  g->m_patternList = KxCallocO(count, sizeof(KxPattern));
  if (g->m_patternList == NULL) {
    KX_TRACE_ERROR(LOAD_TRACE "KxCalloc failed to allocate patternList.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  /* The count is set before the patterns are read, so that destroying the list after a failure
     reaches the ones already filled; the rest are still zeroed. */
  g->m_numberOfPatterns = count;
  for (uint16_t i = 0; i < count; ++i) {
    KX_ERROR_CODE rc = ReadPattern(&g->m_patternList[i], file, left);
    if (rc != 0) {
      KX_TRACE_ERROR(LOAD_TRACE "KxRegExListReadPattern failed.");
      return rc;
    }
  }
  return KX_ERROR_SUCCESS;
}

/* Expects an empty list, because m_regex is replaced without being freed. On failure the part
   already read stays attached to the list, and the caller releases it with KxRegExListDestroy. */
KX_ERROR_CODE KxRegExListLoadFromFileHandle(KxRegExList* self, KxFileHandle* file) {
  if (self == NULL || file == NULL) return KX_ERROR_NULL_POINTER;
  uint32_t left = BytesLeft(file);
  uint16_t count = 0;
  /* The smallest category entry is its number and a group count of 0, 4 bytes in all. */
  if (file->m_vt.m_ReadUShort(file->m_filePtr, &count) != 0 || !Fits(count, 4, left)) {
    KX_TRACE_ERROR(LOAD_TRACE "Error Reading RegEx File: Number of categories.");
    return KX_ERROR_READ_FILE;
  }
  if (count == 0) return KX_ERROR_SUCCESS;
  self->m_regex = KxCallocO(count, sizeof(KxRegEx));
  if (self->m_regex == NULL) {
    KX_TRACE_ERROR(LOAD_TRACE "KxCalloc failed to allocate regExList.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  self->m_numberOfCategories = count;
  for (uint16_t i = 0; i < count; ++i) {
    KxRegEx* e = &self->m_regex[i];
    uint16_t groups = 0;
    if (file->m_vt.m_ReadUShort(file->m_filePtr, &e->m_category) != 0) {
      KX_TRACE_ERROR(LOAD_TRACE "Error Reading RegEx File: Category Number.");
      return KX_ERROR_READ_FILE;
    }
    if (file->m_vt.m_ReadUShort(file->m_filePtr, &groups) != 0 || !Fits(groups, 4, left)) {
      KX_TRACE_ERROR(LOAD_TRACE "Error Reading RegEx File: numPatternGroups.");
      return KX_ERROR_READ_FILE;
    }
    /* A category without groups keeps its entry with a null m_list; it never matches in a lookup. */
    if (groups == 0) continue;
    e->m_list = KxCallocO(groups, sizeof(KxPatternGroup));
    if (e->m_list == NULL) {
      KX_TRACE_ERROR(LOAD_TRACE "KxCalloc failed allocate patternGroupList.");
      return KX_ERROR_FAILED_ALLOCATION;
    }
    e->m_numberOfGroups = groups;
    for (uint16_t g = 0; g < groups; ++g) {
      KX_ERROR_CODE rc = ReadGroup(&e->m_list[g], file, left);
      if (rc != 0) return rc;
    }
  }
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxRegExListLoadFromDatabaseData(KxRegExList* self, KxDatabaseData* data, KxFileHandle* file) {
  uint32_t offset = 0, length = 0;
  /* A negative result is a failed header lookup, and 1 means that the database has no such
     section. The second gets its own error code and only a debug trace, so a caller can treat it
     as an absent list. */
  int found = KxDatabaseGetHeaderEntry(data, file, kRegexSection, &offset, &length);
  if (found < 0) {
    KX_TRACE_ERROR("KxRegExListLoadFromDatabaseData: KxDatabaseGetHeaderEntry failed.");
    return KX_ERROR_SITE_NOT_FOUND;
  }
  if (found == 1) {
    KxTraceDebug("KxRegExListLoadFromDatabaseData: RegEx header not found in database.");
    return KX_ERROR_REGEX_HEADER_NOT_FOUND;
  }
  /* The offset counts from the start of the file, whatever the handle's position was after the
     header lookup. */
  KX_ERROR_CODE rc = file->m_vt.m_Seek(file->m_filePtr, offset, SEEK_SET);
  if (rc != 0) {
    KX_TRACE_ERROR("KxRegExListLoadFromDatabaseData: Failed to seek database file.");
    return rc;
  }
  if ((rc = KxRegExListLoadFromFileHandle(self, file)) != 0)
    KX_TRACE_ERROR("KxRegExListLoadFromDatabaseData: Failed to load RegEx list.");
  return rc;
}

KX_ERROR_CODE KxRegExListLoad(KxRegExList* self, const char* filename) {
  if (filename == NULL || !KxFileSystemExists(filename)) {
    KX_TRACE_ERROR("KxRegExListLoad: Regex file %s does not exist.", filename != NULL ? filename : "");
    return KX_ERROR_FILE;
  }
  KxFileHandle handle;
  KxFileHandleCreate(&handle);
  if (KxFileHandleInit(&handle, 0, 1) == NULL) return KX_ERROR_FAILED_ALLOCATION;
  KX_ERROR_CODE rc = handle.m_vt.m_Open(handle.m_filePtr, filename, "rb");
  /* The handle is closed only if it was opened, but it is destroyed on both paths. */
  if (rc != 0) {
    KX_TRACE_ERROR("KxRegExListLoad: Failed to open regex file %s.", filename);
  } else {
    rc = KxRegExListLoadFromFileHandle(self, &handle);
    handle.m_vt.m_Close(handle.m_filePtr);
  }
  KxFileHandleDestroy(&handle);
  return rc;
}

/* Walks the groups of all categories and does not stop at the first hit, so one URL can collect
   several categories. A list loaded with no categories has a null m_regex and gets
   KX_ERROR_NULL_POINTER, not an empty success. */
KX_ERROR_CODE KxRegExListLookup(const KxRegExList* self, const KxUrl6* url, KxCategoryEx* category,
                                uint32_t maxCategories, uint32_t* numberOfCategories) {
  if (self == NULL || url == NULL || self->m_regex == NULL) {
    KX_TRACE_ERROR("KxRegExListLookup: Null pointer passed.");
    return KX_ERROR_NULL_POINTER;
  }
  for (uint16_t i = 0; i < self->m_numberOfCategories; ++i) {
    const KxRegEx* e = &self->m_regex[i];
    for (uint16_t g = 0; g < e->m_numberOfGroups; ++g) {
      const KxPatternGroup* group = &e->m_list[g];
      /* The common string is a cheap filter before the patterns: a group with "shop" is skipped
         when the URL text lacks those bytes. The search is by length and is case-sensitive. */
      if (group->m_strstr != NULL &&
          (url->pFullUrl == NULL || memmem(url->pFullUrl, url->fullurlLen, group->m_strstr, group->m_strstrLength) == NULL))
        continue;
      int32_t result = -1;
      /* The first pattern that matches settles the group, and the rest are not tried. A group
         without patterns leaves the result at -1 and counts as no match. */
      for (uint16_t p = 0; p < group->m_numberOfPatterns && result == -1; ++p)
        result = KxPatternMatch(&group->m_patternList[p], url, KX_MATCH_TARGET_FULL_URL);
      if (result == -1) continue;
      KxTraceDebug("KxRegExListLookup: Pattern match, Cat = %d, pattern type = %d", e->m_category, result);
      /* The category is offered once for each matching group, so two matching groups of one
         category make two calls. When there is no room the lookup ends at once, and categories
         added before stay in the caller's array. */
      if (KxDatabaseAddCategoryToArray(e->m_category, 0, 0, KX_REASON_REGEX, category, maxCategories,
                                       numberOfCategories) == -1) {
        KX_TRACE_ERROR("KxRegExListLookup: Not enough space to store all categories.");
        return KX_ERROR_CATEGORY_LIST_ADD;
      }
    }
  }
  return KX_ERROR_SUCCESS;
}

/* The entry keeps its category but ends with no groups, so it can be destroyed again or filled
   anew, as KxRegExListMerge does. `original` has to fit how the groups were made: 1 after
   KxPatternGroupCopy, 0 after KxPatternGroupCopyEx in a copied list. */
void KxRegExDestroy(KxRegEx* self, int original) {
  if (self == NULL) return;
  for (uint16_t g = 0; g < self->m_numberOfGroups; ++g) KxPatternGroupDestroy(&self->m_list[g], original);
  KxFreeO(self->m_list);
  self->m_list = NULL;
  self->m_numberOfGroups = 0;
}

void KxRegExListDestroy(KxRegExList* self) {
  if (self == NULL) return;
  for (uint16_t i = 0; i < self->m_numberOfCategories; ++i) KxRegExDestroy(&self->m_regex[i], self->m_original);
  KxFreeO(self->m_regex);
  self->m_regex = NULL;
  self->m_numberOfCategories = 0;
}

/* Passes the call to each group; the entry keeps its groups and patterns. */
void KxRegExDestroyRegexRegisters(KxRegEx* self) {
  if (self == NULL) return;
  for (uint16_t g = 0; g < self->m_numberOfGroups; ++g) KxPatternGroupDestroyRegexRegisters(&self->m_list[g]);
}

void KxRegExListDestroyRegexRegisters(KxRegExList* self) {
  if (self == NULL) return;
  for (uint16_t i = 0; i < self->m_numberOfCategories; ++i) KxRegExDestroyRegexRegisters(&self->m_regex[i]);
}

/* Not to be confused with KxRegExCopy, whose name differs only in case. This one copies groups
   with KxPatternGroupCopy and cleans up after itself on failure; that one uses
   KxPatternGroupCopyEx and leaves a partial result to its caller. */
KX_ERROR_CODE KxRegexCopy(KxRegEx* destination, const KxRegEx* source) {
  memset(destination, 0, sizeof *destination);
  destination->m_category = source->m_category;
  if (source->m_numberOfGroups == 0) return KX_ERROR_SUCCESS;
  destination->m_list = KxCallocO(source->m_numberOfGroups, sizeof(KxPatternGroup));
  if (destination->m_list == NULL) {
    KX_TRACE_ERROR("KxRegexCopy: KxCalloc failed to allocate pattern group list.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  for (uint16_t g = 0; g < source->m_numberOfGroups; ++g) {
    KX_ERROR_CODE rc = KxPatternGroupCopy(&destination->m_list[g], &source->m_list[g]);
    if (rc != 0) {
      KxRegExDestroy(destination, 1);
      KX_TRACE_ERROR("KxRegexCopy: KxPatternGroupCopy failed.");
      return rc;
    }
    /* The count grows only after a group is copied in full, so the cleanup above never walks into
       the one that failed. */
    destination->m_numberOfGroups = (uint16_t)(g + 1);
  }
  return KX_ERROR_SUCCESS;
}

static int SameCommonString(const KxPatternGroup* a, const KxPatternGroup* b) {
  /* Two groups without a common string count as the same; one with and one without do not. */
  if (a->m_strstr == NULL || b->m_strstr == NULL) return a->m_strstr == b->m_strstr;
  return a->m_strstrLength == b->m_strstrLength && memcmp(a->m_strstr, b->m_strstr, a->m_strstrLength) == 0;
}

/* Shrinks an array to `count` elements; an empty result holds no array. */
static int Shrink(void** array, uint32_t count, size_t size) {
  if (count == 0) {
    /* Zero is handled apart because a reallocation to no bytes may return null, which would be
       taken for a failure below. */
    KxFreeO(*array);
    *array = NULL;
    return 1;
  }
  void* shrunk = KxReallocO(*array, count * size);
  /* The caller's pointer is untouched on failure, so the caller can still release the array and
     its elements. */
  if (shrunk == NULL) return 0;
  *array = shrunk;
  return 1;
}

/* Copies the groups of regex2 first, then folds in those of regex1 by common string. With regex1
   holding "a" and "b" and regex2 holding "b" and "c", the result is "b" merged, "c", "a": room for
   4 groups, shrunk to 3. Both inputs stay unchanged, and on failure combined ends without groups. */
KX_ERROR_CODE KxRegexMerge(KxRegEx* combined, const KxRegEx* regex1, const KxRegEx* regex2) {
  memset(combined, 0, sizeof *combined);
  combined->m_category = regex2->m_category;
  /* Two 16-bit counts can add up to 131070, so the sum is kept in 32 bits. */
  uint32_t capacity = (uint32_t)regex1->m_numberOfGroups + regex2->m_numberOfGroups;
  if (capacity == 0) return KX_ERROR_SUCCESS;
  combined->m_list = KxCallocO(capacity, sizeof(KxPatternGroup));
  if (combined->m_list == NULL) {
    KX_TRACE_ERROR("KxRegexMerge: KxCalloc failed to allocate pattern group list.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  for (uint16_t g = 0; g < regex2->m_numberOfGroups && rc == 0; ++g) {
    if ((rc = KxPatternGroupCopy(&combined->m_list[g], &regex2->m_list[g])) != 0)
      KX_TRACE_ERROR("KxRegexMerge: KxPatternGroupCopy failed.");
    else
      combined->m_numberOfGroups = (uint16_t)(g + 1);
  }
  /* The search runs over regex2, not over combined. Its groups were copied in order, so index j
     names the same group in both. */
  for (uint16_t n = 0; n < regex1->m_numberOfGroups && rc == 0; ++n) {
    const KxPatternGroup* group = &regex1->m_list[n];
    uint16_t j = 0;
    while (j < regex2->m_numberOfGroups && !SameCommonString(group, &regex2->m_list[j])) ++j;
    if (j < regex2->m_numberOfGroups) {
      /* The plain copy made above is released first, because the merge builds the group anew from
         the two inputs. */
      KxPatternGroupDestroy(&combined->m_list[j], 1);
      if ((rc = KxPatternGroupMerge(&combined->m_list[j], group, &regex2->m_list[j])) != 0)
        KX_TRACE_ERROR("KxRegexMerge: KxPatternGroupMerge failed.");
    } else if (combined->m_numberOfGroups == 0xFFFF) {
      /* The stored count has 16 bits, and one more group would wrap it to 0 and lose track of the
         whole array. */
      KX_TRACE_ERROR("KxRegexMerge: too many pattern groups.");
      rc = KX_ERROR_INVALID_PARAMETER;
    } else if ((rc = KxPatternGroupCopy(&combined->m_list[combined->m_numberOfGroups], group)) != 0) {
      KX_TRACE_ERROR("KxRegexMerge: KxPatternGroupCopy failed.");
    } else {
      ++combined->m_numberOfGroups;
    }
  }
  if (rc == 0 && !Shrink((void**)&combined->m_list, combined->m_numberOfGroups, sizeof(KxPatternGroup))) {
    KX_TRACE_ERROR("KxRegexMerge: KxRealloc failed to reallocate pattern group list.");
    rc = KX_ERROR_FAILED_ALLOCATION;
  }
  if (rc != 0) KxRegExDestroy(combined, 1);
  return rc;
}

/* Applies the scheme of KxRegexMerge one level up, with the category number as the key. Old
   categories 10 and 20 with new 20 and 30 give 10, 20 merged, and 30. m_version and m_original of
   combined are not set here, so the caller initialises the list beforehand. */
KX_ERROR_CODE KxRegExListMerge(KxRegExList* combined, const KxRegExList* newList, const KxRegExList* oldList) {
  uint32_t capacity = (uint32_t)newList->m_numberOfCategories + oldList->m_numberOfCategories;
  combined->m_numberOfCategories = 0;
  combined->m_regex = NULL;
  if (capacity == 0) return KX_ERROR_SUCCESS;
  combined->m_regex = KxCallocO(capacity, sizeof(KxRegEx));
  if (combined->m_regex == NULL) {
    KX_TRACE_ERROR("KxRegExListMerge: KxCalloc failed to allocate regex list.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  for (uint16_t i = 0; i < oldList->m_numberOfCategories && rc == 0; ++i) {
    if ((rc = KxRegexCopy(&combined->m_regex[i], &oldList->m_regex[i])) != 0)
      KX_TRACE_ERROR("KxRegExListMerge: KxRegexCopy failed.");
    else
      combined->m_numberOfCategories = (uint16_t)(i + 1);
  }
  for (uint16_t n = 0; n < newList->m_numberOfCategories && rc == 0; ++n) {
    const KxRegEx* entry = &newList->m_regex[n];
    uint16_t j = 0;
    while (j < oldList->m_numberOfCategories && oldList->m_regex[j].m_category != entry->m_category) ++j;
    if (j < oldList->m_numberOfCategories) {
      KxRegExDestroy(&combined->m_regex[j], 1);
      /* The old entry goes in second, so its groups come first in the merged entry. */
      if ((rc = KxRegexMerge(&combined->m_regex[j], entry, &oldList->m_regex[j])) != 0)
        KX_TRACE_ERROR("KxRegExListMerge: KxRegexMerge failed.");
    } else if (combined->m_numberOfCategories == 0xFFFF) {
      KX_TRACE_ERROR("KxRegExListMerge: too many categories.");
      rc = KX_ERROR_INVALID_PARAMETER;
    } else if ((rc = KxRegexCopy(&combined->m_regex[combined->m_numberOfCategories], entry)) != 0) {
      KX_TRACE_ERROR("KxRegExListMerge: KxRegexCopy failed.");
    } else {
      ++combined->m_numberOfCategories;
    }
  }
  if (rc == 0 && !Shrink((void**)&combined->m_regex, combined->m_numberOfCategories, sizeof(KxRegEx))) {
    KX_TRACE_ERROR("KxRegExListMerge: KxRealloc failed to reallocate regex list.");
    rc = KX_ERROR_FAILED_ALLOCATION;
  }
  if (rc != 0) {
    /* Cleans up by hand with 1, which fits entries made by KxRegexCopy and KxRegexMerge whatever
       m_original says in combined. */
    for (uint16_t i = 0; i < combined->m_numberOfCategories; ++i) KxRegExDestroy(&combined->m_regex[i], 1);
    KxFreeO(combined->m_regex);
    combined->m_regex = NULL;
    combined->m_numberOfCategories = 0;
  }
  return rc;
}

/* On failure the groups copied so far stay in the destination; KxRegExListCopy releases them with
   the rest of the list. */
KX_ERROR_CODE KxRegExCopy(KxRegEx* destination, const KxRegEx* source) {
  destination->m_category = source->m_category;
  destination->m_numberOfGroups = 0;
  destination->m_list = NULL;
  if (source->m_numberOfGroups == 0) return KX_ERROR_SUCCESS;
  destination->m_list = KxCallocO(source->m_numberOfGroups, sizeof(KxPatternGroup));
  if (destination->m_list == NULL) {
    KX_TRACE_ERROR("Failed to allocate memory for pattern group list");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  for (uint16_t g = 0; g < source->m_numberOfGroups; ++g) {
    KX_ERROR_CODE rc = KxPatternGroupCopyEx(&destination->m_list[g], &source->m_list[g]);
    if (rc != 0) return rc;
    destination->m_numberOfGroups = (uint16_t)(g + 1);
  }
  return KX_ERROR_SUCCESS;
}

/* m_original stays 0 from the memset, which marks the list as a copy when it is destroyed. The
   source's version is taken over so that KxRegExListCopyEx can tell whether the copy is still
   current. */
KX_ERROR_CODE KxRegExListCopy(KxRegExList* destination, const KxRegExList* source) {
  memset(destination, 0, sizeof *destination);
  destination->m_version = source->m_version;
  if (source->m_regex == NULL) return KX_ERROR_SUCCESS;
  destination->m_regex = KxCallocO(source->m_numberOfCategories, sizeof(KxRegEx));
  if (destination->m_regex == NULL) {
    KX_TRACE_ERROR("Failed to allocate memory for new regex list");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  /* The full count can be set at once, since entries not yet copied are zeroed and have no groups
     to destroy. */
  destination->m_numberOfCategories = source->m_numberOfCategories;
  for (uint16_t i = 0; i < source->m_numberOfCategories; ++i) {
    KX_ERROR_CODE rc = KxRegExCopy(&destination->m_regex[i], &source->m_regex[i]);
    if (rc != 0) {
      KX_TRACE_ERROR("Failed to copy regex list");
      KxRegExListDestroy(destination);
      return rc;
    }
  }
  return KX_ERROR_SUCCESS;
}

static void ReleaseCopy(KxRegExList* copy) {
  if (copy == NULL) return;
  KxRegExListDestroy(copy);
  KxFreeO(copy);
}

/* Returns the source itself when duplication is off, else the copy kept in *slot. The slot holds
   on to that copy, so callers do not free it, and they have to expect null when no copy can be
   made. */
KxRegExList* KxRegExListCopyEx(KxRegExList** slot, KxRegExList* source) {
  if (!KxCategorizationEngineGetDuplicateRegex()) return source;
  if (slot == NULL || source == NULL) return NULL;
  /* An equal version means the source was not replaced since the copy was made. The test comes
     before the one for the shared mode, so a reader in that mode can still use a current copy but
     never makes or refreshes one. */
  if (*slot != NULL && (*slot)->m_version == source->m_version) return *slot;
  if (g_sharedMode != NULL && g_sharedMode->m_mode == kSharedReaderMode) return NULL;
  /* This invalidates pointers returned earlier from the same slot. If the new copy then fails, the
     slot stays null and the next call tries again. */
  ReleaseCopy(*slot);
  *slot = NULL;
  KxRegExList* copy = KxCallocO(1, sizeof *copy);
  if (copy == NULL) {
    KX_TRACE_ERROR("Failed to allocate memory for new regex list");
    return NULL;
  }
  if (KxRegExListCopy(copy, source) != 0) {
    KX_TRACE_ERROR("Failed to copy regex list");
    /* Freeing the record is enough, because a failed KxRegExListCopy leaves no entries behind. */
    KxFreeO(copy);
    return NULL;
  }
  *slot = copy;
  return copy;
}

/* Writes the fields in the order KxRegExListLoadFromFileHandle reads them: category, group count,
   groups. The number of categories in front of the first entry is not written here. The first
   error stops the writing and leaves a partial entry in the file. */
KX_ERROR_CODE KxRegExWrite(const KxRegEx* self, KxFileHandle* file) {
  KX_ERROR_CODE rc = file->m_vt.m_WriteUShort(file->m_filePtr, self->m_category);
  if (rc != 0) {
    KX_TRACE_ERROR("KxRegExWrite: Failed to write category number.");
    return rc;
  }
  if ((rc = file->m_vt.m_WriteUShort(file->m_filePtr, self->m_numberOfGroups)) != 0) {
    KX_TRACE_ERROR("KxRegExWrite: Failed to write number of pattern groups.");
    return rc;
  }
  for (uint16_t g = 0; g < self->m_numberOfGroups; ++g)
    if ((rc = KxPatternGroupWrite(&self->m_list[g], file)) != 0) return rc;
  return KX_ERROR_SUCCESS;
}
