/*
 * Loads sets of weighted patterns from one database section and adds a set's category to a URL's
 * list when the weights of its matching terms exceed its threshold. Loading goes from KxMTULoad
 * down through sets and terms, each reading on where the last one left the shared file pointer.
 * KxMTUInit comes first, since loading does not release an earlier list. KxMTUCopy makes an object
 * whose patterns share their text with the source, so the source has to outlive it.
 */
#include "KxMTU.h"

#include <string.h>

#include "KxCategoryArray.h"
#include "KxDatabaseHeader.h"
#include "KxFilePointer.h"
#include "KxMemory.h"
#include "KxSectionPointer.h"
#include "KxTrace.h"
#include "KxUtilities.h"

enum { kMtuSection = 304, kSiteIndexCategory = 153 };

// Raised by each KxMTUInit, so the first object gets 1. A copy takes the number of its source
// instead.
uint32_t s_mtuVersion = 0;

void KxMTUInit(KxMTU* self) {
  if (self == NULL) return;
  memset(self, 0, sizeof *self);
  self->m_original = 1;
  self->m_version = ++s_mtuVersion;
}

// `original` tells KxPatternDestroy whether the patterns belong to the loaded object or to a copy,
// which shares its text. Only the first m_numberOfTerms entries are visited, so that count must
// never include a term that failed to load.
static void DestroySets(KxMTUSet* sets, uint32_t count, int original) {
  for (uint32_t s = 0; s < count; ++s) {
    for (uint32_t t = 0; t < sets[s].m_numberOfTerms; ++t) KxPatternDestroy(&sets[s].m_list[t].m_pattern, original);
    KxFreeO(sets[s].m_list);
  }
  KxFreeO(sets);
}

// Leaves an object without sets, on which KxMTULookup succeeds and adds nothing.
void KxMTUDestroy(KxMTU* self) {
  if (self == NULL) return;
  DestroySets(self->m_list, self->m_list != NULL ? self->m_numberOfSets : 0, self->m_original);
  self->m_list = NULL;
  self->m_numberOfSets = 0;
}

void KxMTUDestroyPatternRegexRegisters(KxMTU* self) {
  if (self == NULL || self->m_list == NULL) return;
  for (uint32_t s = 0; s < self->m_numberOfSets; ++s)
    for (uint32_t t = 0; t < self->m_list[s].m_numberOfTerms; ++t)
      KxPatternDestroyRegexRegisters(&self->m_list[s].m_list[t].m_pattern);
}

// A term is stored as its length, the text, one byte of type, two of weight and one of target. On
// failure the term has released its own text and is back in its initial state.
KX_ERROR_CODE KxMTUListLoadTerm(KxMTUTerm* term, KxFilePointer* pointer) {
  KxPattern* p = &term->m_pattern;
  KxPatternInit(p);
  uint32_t length = 0;
  if (KxFilePointerReadExtValue(pointer, &length) != 0) {
    KX_TRACE_ERROR("KxMTUListLoadTerm: Failed to read term length.");
    return KX_ERROR_DB_POINTER_READ;
  }
  // An empty term ends at its length: no type, weight or target follows, so reading them would eat
  // into the next term.
  if (length == 0) return KX_ERROR_SUCCESS;
  // The text, type, weight and target must fit in what is left.
  if (length > 0xFFFF || (uint64_t)length + 4 > KxFilePointerBytesLeft(pointer)) {
    KX_TRACE_ERROR("KxMTUListLoadTerm: Failed to read term string.");
    return KX_ERROR_DB_POINTER_READ;
  }
  // The extra byte ends the text with a zero. The check above asked for length + 4 bytes because
  // type, weight and target take 1 + 2 + 1; a text of 10 needs 14.
  p->m_pattern = KxCallocO(length + 1, 1);
  if (p->m_pattern == NULL) {
    KX_TRACE_ERROR("KxMTUListLoadTerm: KxCalloc failed during MTU term string allocation.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  uint8_t type = 0, target = 0;
  uint16_t weight = 0;
  for (uint32_t i = 0; i < length && rc == 0; ++i)
    if (KxFilePointerReadUChar(pointer, (uint8_t*)&p->m_pattern[i]) != 0) {
      KX_TRACE_ERROR("KxMTUListLoadTerm: Failed to read term string.");
      rc = KX_ERROR_DB_POINTER_READ;
    }
  // Nothing is cut off, as lengths above 0xFFFF were refused.
  p->m_patternLength = (uint16_t)length;
  if (rc == 0 && KxFilePointerReadUChar(pointer, &type) != 0) {
    KX_TRACE_ERROR("KxMTUListLoadTerm: Failed to read pattern type.");
    rc = KX_ERROR_DB_POINTER_READ;
  }
  if (rc == 0 && KxFilePointerReadUShort(pointer, &weight) != 0) {
    KX_TRACE_ERROR("KxMTUListLoadTerm: Failed to read pattern weight.");
    rc = KX_ERROR_DB_POINTER_READ;
  }
  if (rc == 0 && KxFilePointerReadUChar(pointer, &target) != 0) {
    KX_TRACE_ERROR("KxMTUListLoadTerm: Failed to read match target.");
    rc = KX_ERROR_DB_POINTER_READ;
  }
  if (rc == 0) {
    p->m_type = type;
    // Read unsigned but meant as signed, so a term can count against its set: 0xFFFB becomes -5.
    term->m_weight = (int16_t)weight;
    term->m_target = target;
    if (type == KX_REGEX) {
      if ((rc = KxPatternCompileRegEx(p)) != 0) KX_TRACE_ERROR("KxMTUListLoadTerm: KxPatternCompileRegEx failed.");
    } else {
      // Only plain text is lowered. In a regular expression this could change the meaning, as \D
      // and \d differ.
      KxToLower(p->m_pattern);
    }
  }
  if (rc != 0) {
    KxFreeO(p->m_pattern);  // released once, here
    KxPatternInit(p);
    return rc;
  }
  KxPatternSetProtocol(p);
  return KX_ERROR_SUCCESS;
}

// On failure the terms loaded so far stay in the set; the caller releases them.
KX_ERROR_CODE KxMTUListLoadSet(KxMTUSet* set, KxFilePointer* pointer) {
  uint32_t count = 0;
  if (KxFilePointerReadUShort(pointer, &set->m_category) != 0) {
    KX_TRACE_ERROR("KxMTUListLoadSet: Failed to read category id.");
    return KX_ERROR_DB_POINTER_READ;
  }
  if (KxFilePointerReadUShort(pointer, &set->m_threshold) != 0) {
    KX_TRACE_ERROR("KxMTUListLoadSet: Failed to read threshold.");
    return KX_ERROR_DB_POINTER_READ;
  }
  // Each term takes at least the byte of its length, so a count above the bytes left cannot be
  // right and is refused before memory is requested for it.
  if (KxFilePointerReadExtValue(pointer, &count) != 0 || count > KxFilePointerBytesLeft(pointer)) {
    KX_TRACE_ERROR("KxMTUListLoadSet: Failed to read number of terms.");
    return KX_ERROR_DB_POINTER_READ;
  }
  if (count == 0) return KX_ERROR_SUCCESS;
  set->m_list = KxCallocO(count, sizeof(KxMTUTerm));
  if (set->m_list == NULL) {
    KX_TRACE_ERROR("KxMTUListLoadSet: KxCalloc failed during MTU termList allocation.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  for (uint32_t t = 0; t < count; ++t) {
    KX_ERROR_CODE rc = KxMTUListLoadTerm(&set->m_list[t], pointer);
    // Counts only terms that loaded. If the fourth fails the count is 3, and clean-up leaves the
    // fourth alone.
    set->m_numberOfTerms = t + (rc == 0 ? 1 : 0);
    if (rc != 0) {
      KX_TRACE_ERROR("KxMTUListLoadSets: Failed to load term data.");
      return rc;
    }
  }
  KxTraceDebug("KxMTUListLoadSet: Loaded %u MTU Terms", count);
  return KX_ERROR_SUCCESS;
}

// The sets are attached to `self` only once all have loaded, so a failure leaves it unchanged. The
// size check multiplies in 64 bits: in 32 bits, 858993460 * 5 would wrap to 4 and pass.
KX_ERROR_CODE KxMTUListLoadMTUSets(KxMTU* self, KxFilePointer* pointer) {
  uint32_t count = 0;
  // A set takes at least five bytes.
  if (KxFilePointerReadULong(pointer, &count) != 0 || (uint64_t)count * 5 > KxFilePointerBytesLeft(pointer)) {
    KX_TRACE_ERROR("KxMTUListLoadSets: Failed to read number of entries.");
    return KX_ERROR_DB_POINTER_READ;
  }
  if (count == 0) return KX_ERROR_SUCCESS;
  KxMTUSet* sets = KxCallocO(count, sizeof(KxMTUSet));
  if (sets == NULL) {
    KX_TRACE_ERROR("KxMTUListLoadSets: KxCalloc failed during MTU set allocation.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  for (uint32_t s = 0; s < count; ++s) {
    KX_ERROR_CODE rc = KxMTUListLoadSet(&sets[s], pointer);
    if (rc != 0) {
      KX_TRACE_ERROR("KxMTUListLoadSets: Failed to load mtu set.");
      // s + 1 takes in the set that failed, which may already hold a list and some terms.
      DestroySets(sets, s + 1, 1);
      return rc;
    }
  }
  self->m_list = sets;
  self->m_numberOfSets = count;
  return KX_ERROR_SUCCESS;
}

// A database without the section gets its own code, KX_ERROR_MTU_HEADER_NOT_FOUND, so a caller can
// tell it from a failed read.
KX_ERROR_CODE KxMTULoad(KxMTU* self, KxDatabaseHandle* handle) {
  if (self == NULL || handle == NULL) {
    KX_TRACE_ERROR("KxMTULoad: Null pointer passed as parameter: %p, %p", (void*)handle, (void*)self);
    return KX_ERROR_NULL_POINTER;
  }
  KxDatabaseData* data = NULL;
  KxFileHandle* file = NULL;
  KxFilePointer* p = NULL;
  KX_ERROR_CODE opened = KxSectionPointerOpen(handle, "KxMTULoad", "dbPointer initialization failed.", &data, &file, &p);
  if (opened != 0) return opened;
  uint32_t offset = 0, length = 0;
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  int found = KxDatabaseGetHeaderEntry(data, file, kMtuSection, &offset, &length);
  if (found == 1) {
    KxTraceDebug("KxMTULoad: MTU_INFO header not found in database");
    rc = KX_ERROR_MTU_HEADER_NOT_FOUND;
  } else if (found != 0) {
    KX_TRACE_ERROR("KxMTULoad: Failed to get MTU_INFO database header.");
    rc = KX_ERROR_GET_HEADER_ENTRY_FAILED;
  } else if (KxFilePointerSeek(p, offset) != 0) {
    KX_TRACE_ERROR("KxMTULoad: KxFilePointerSeek failed.");
    rc = KX_ERROR_DB_POINTER_SEEK;
  } else if ((rc = KxMTUListLoadMTUSets(self, p)) != 0) {
    KX_TRACE_ERROR("mtuList: Failed to load MTU data.");
  }
  // The branches above only set rc and do not return, so the pointer is released on success and
  // failure alike.
  KxFilePointerDestroy(p);
  return rc;
}

// The sum has to be greater than the threshold, not equal, and the answer is given as soon as it
// is. With negative weights the order of terms therefore counts: at threshold 10, weights 8, 5, -6
// fire at 13, while 8, -6, 5 end at 7 and do not.
static int SetFires(const KxMTUSet* set, const KxUrl6* url) {
  int32_t sum = 0;
  for (uint32_t t = 0; t < set->m_numberOfTerms; ++t) {
    const KxMTUTerm* term = &set->m_list[t];
    // A match is reported as the pattern's own type; other values mean the term adds nothing.
    if (KxPatternMatch(&term->m_pattern, url, term->m_target) != term->m_pattern.m_type) continue;
    sum += term->m_weight;
    if (sum > (int32_t)set->m_threshold) return 1;
  }
  return 0;
}

KX_ERROR_CODE KxMTULookup(const KxMTU* self, const KxUrl6* url, KxCategoryEx* categoryList, uint32_t maxCategories,
                          uint32_t* numberOfCategories) {
  if (self == NULL || url == NULL || numberOfCategories == NULL || self->m_list == NULL) return KX_ERROR_SUCCESS;
  for (uint32_t s = 0; s < self->m_numberOfSets; ++s) {
    const KxMTUSet* set = &self->m_list[s];
    // A category already listed needs no second entry, so its patterns are not tried at all.
    if (*numberOfCategories > 0 && KxDatabaseCategoryInList(categoryList, *numberOfCategories, set->m_category))
      continue;
    if (!SetFires(set, url)) continue;
    // The site index category gives way to a set that fires: the whole list is emptied, not just
    // that entry. Sets that fire later are added behind the new one.
    if (KxDatabaseCategoryInList(categoryList, *numberOfCategories, kSiteIndexCategory)) *numberOfCategories = 0;
    if (KxDatabaseAddCategoryToArray(set->m_category, 0, 0, KX_REASON_MTU, categoryList, maxCategories,
                                     numberOfCategories) == -1) {
      KX_TRACE_ERROR("KxMTULookup: Failed to add a category.");
      return KX_ERROR_CATEGORY_LIST_ADD;
    }
  }
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxMTUTermCopy(KxMTUTerm* destination, const KxMTUTerm* source) {
  destination->m_weight = source->m_weight;
  destination->m_target = source->m_target;
  destination->m_pattern = source->m_pattern;
  // The assignment above also copied the pointer to the source's compiled expression. It is
  // cleared so that the copy compiles its own and the two are never released twice.
  destination->m_pattern.m_regex = NULL;
  if (source->m_pattern.m_regex != NULL) (void)KxPatternCompileRegEx(&destination->m_pattern);
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxMTUSetCopy(KxMTUSet* destination, const KxMTUSet* source) {
  destination->m_category = source->m_category;
  destination->m_threshold = source->m_threshold;
  // The count stays 0 until the list is filled, so a failed allocation leaves a set that has no
  // terms to destroy.
  destination->m_numberOfTerms = 0;
  destination->m_list = NULL;
  if (source->m_list == NULL) return KX_ERROR_SUCCESS;
  destination->m_list = KxCallocO(source->m_numberOfTerms, sizeof(KxMTUTerm));
  if (destination->m_list == NULL) {
    KX_TRACE_ERROR("Failed to allocate memory for new list MTU terms");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  for (uint32_t t = 0; t < source->m_numberOfTerms; ++t) KxMTUTermCopy(&destination->m_list[t], &source->m_list[t]);
  destination->m_numberOfTerms = source->m_numberOfTerms;
  return KX_ERROR_SUCCESS;
}

// The destination is overwritten without being released, so it must not hold a list. Clearing it
// also sets m_original to 0, which marks it as a copy when it is destroyed.
KX_ERROR_CODE KxMTUCopy(KxMTU* destination, const KxMTU* source) {
  memset(destination, 0, sizeof *destination);
  destination->m_version = source->m_version;
  if (source->m_list == NULL) return KX_ERROR_SUCCESS;
  destination->m_list = KxCallocO(source->m_numberOfSets, sizeof(KxMTUSet));
  if (destination->m_list == NULL) {
    KX_TRACE_ERROR("Failed to allocate memory for new list of MTU sets");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  // Set before the loop so that KxMTUDestroy can clean up after a failure; sets not reached yet
  // are zeroed and count no terms.
  destination->m_numberOfSets = source->m_numberOfSets;
  for (uint32_t s = 0; s < source->m_numberOfSets; ++s) {
    KX_ERROR_CODE rc = KxMTUSetCopy(&destination->m_list[s], &source->m_list[s]);
    if (rc != 0) {
      KX_TRACE_ERROR("Failed to copy MTU set");
      KxMTUDestroy(destination);
      return rc;
    }
  }
  return KX_ERROR_SUCCESS;
}
