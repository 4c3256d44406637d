/*
 * Builds, merges, releases and serialises groups of patterns, each with an optional common string.
 * The copy and merge functions zero their destination before filling it, so the destination must
 * not be one of the sources. Deep copies and merges own their texts and are released with flag 1,
 * while the shared copy made for a handle is released with flag 0. In the deep paths the pattern
 * count rises after each finished entry, which lets KxPatternGroupDestroy roll back a half-built
 * list.
 */
#include "KxPatternGroup.h"

#include <string.h>

#include "KxMemory.h"
#include "KxTrace.h"
#include "KxUtilities.h"

// An empty source list succeeds with m_patternList left null, so readers must go by the count and
// not by the pointer.
KX_ERROR_CODE KxPatternGroupCopy(KxPatternGroup* destination, const KxPatternGroup* source) {
  memset(destination, 0, sizeof *destination);
  if (source->m_strstr != NULL) {
    destination->m_strstr = KxStrDup(source->m_strstr);
    if (destination->m_strstr == NULL) {
      KX_TRACE_ERROR("KxPatternGroupCopy: Failed to allocate strstr string.");
      return KX_ERROR_FAILED_ALLOCATION;
    }
  }
  destination->m_strstrLength = source->m_strstrLength;
  if (source->m_numberOfPatterns == 0) return KX_ERROR_SUCCESS;
  destination->m_patternList = KxCallocO(source->m_numberOfPatterns, sizeof(KxPattern));
  if (destination->m_patternList == NULL) {
    KxFreeO(destination->m_strstr);
    destination->m_strstr = NULL;
    KX_TRACE_ERROR("KxPatternGroupCopy: KxCalloc failed to allocate pattern list.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  for (uint16_t i = 0; i < source->m_numberOfPatterns; ++i) {
    KxPatternInit(&destination->m_patternList[i]);
    KX_ERROR_CODE rc = KxPatternCopy(&destination->m_patternList[i], &source->m_patternList[i]);
    if (rc != 0) {
      KxPatternGroupDestroy(destination, 1);
      KX_TRACE_ERROR("KxPatternGroupCopy: KxPatternCopy failed.");
      return rc;
    }
    // Raised after the entry is complete, so the rollback above visits finished entries alone: if
    // entry 2 fails, the count is 2 and entries 0 and 1 are released.
    destination->m_numberOfPatterns = (uint16_t)(i + 1);
  }
  return KX_ERROR_SUCCESS;
}

// The source must outlive the copy. Releasing the copy with flag 1 would free texts that the
// source still holds.
KX_ERROR_CODE KxPatternGroupCopyEx(KxPatternGroup* destination, const KxPatternGroup* source) {
  memset(destination, 0, sizeof *destination);
  destination->m_strstr = source->m_strstr;
  destination->m_strstrLength = source->m_strstrLength;
  if (source->m_numberOfPatterns == 0) return KX_ERROR_SUCCESS;
  destination->m_patternList = KxCallocO(source->m_numberOfPatterns, sizeof(KxPattern));
  if (destination->m_patternList == NULL) {
    KX_TRACE_ERROR("Failed to allocate memory for pattern list");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  // The full count can be set at once, because the list is zeroed and the loop below has no early
  // exit.
  destination->m_numberOfPatterns = source->m_numberOfPatterns;
  for (uint16_t i = 0; i < source->m_numberOfPatterns; ++i) {
    const KxPattern* from = &source->m_patternList[i];
    KxPattern* to = &destination->m_patternList[i];
    *to = *from;
    // The struct assignment also copied the source's expression pointer. It is cleared before
    // compiling, otherwise two patterns could end up releasing one expression.
    to->m_regex = NULL;
    if (from->m_regex != NULL) (void)KxPatternCompileRegEx(to);
  }
  return KX_ERROR_SUCCESS;
}

// The common string is taken from group2 alone; the one in group1 is neither compared nor copied.
KX_ERROR_CODE KxPatternGroupMerge(KxPatternGroup* combined, const KxPatternGroup* group1,
                                  const KxPatternGroup* group2) {
  memset(combined, 0, sizeof *combined);
  // Added in 32 bits, since 65535 + 1 would wrap to 0 in the 16-bit count type.
  uint32_t capacity = (uint32_t)group1->m_numberOfPatterns + group2->m_numberOfPatterns;
  if (group2->m_strstr != NULL) {
    combined->m_strstr = KxStrDup(group2->m_strstr);
    if (combined->m_strstr == NULL) {
      KX_TRACE_ERROR("KxPatternGroupMerge: Failed to allocate strstr string.");
      return KX_ERROR_FAILED_ALLOCATION;
    }
  }
  combined->m_strstrLength = group2->m_strstrLength;
  if (capacity == 0) return KX_ERROR_SUCCESS;
  combined->m_patternList = KxCallocO(capacity, sizeof(KxPattern));
  if (combined->m_patternList == NULL) {
    KxFreeO(combined->m_strstr);
    combined->m_strstr = NULL;
    KX_TRACE_ERROR("KxPatternGroupMerge: KxCalloc failed to allocate pattern list.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  uint32_t kept = 0;
  // One index runs over both lists. With two older and two newer patterns, k = 0 and 1 read
  // group2, and k = 2 and 3 read entries 0 and 1 of group1.
  for (uint32_t k = 0; k < capacity; ++k) {
    int fromOlder = k < group2->m_numberOfPatterns;
    const KxPattern* p =
        fromOlder ? &group2->m_patternList[k] : &group1->m_patternList[k - group2->m_numberOfPatterns];
    if (!fromOlder) {
      int present = 0;
      // The comparison covers group2 only, so a text repeated within one of the lists keeps its
      // repeats.
      for (uint16_t j = 0; j < group2->m_numberOfPatterns && !present; ++j)
        present = KxPatternIsEqual(p, &group2->m_patternList[j]) == 0;
      if (present) continue;
    }
    // The count is 16-bit: refuse a merge that cannot be held.
    if (kept == 0xFFFF) {
      // Duplicates were skipped before this test, so a merge that ends with exactly 65535 patterns
      // still succeeds.
      KxPatternGroupDestroy(combined, 1);
      KX_TRACE_ERROR("KxPatternGroupMerge: too many patterns.");
      return KX_ERROR_INVALID_PARAMETER;
    }
    KxPatternInit(&combined->m_patternList[kept]);
    KX_ERROR_CODE rc = KxPatternCopy(&combined->m_patternList[kept], p);
    if (rc != 0) {
      KxPatternGroupDestroy(combined, 1);
      KX_TRACE_ERROR("KxPatternGroupMerge: KxPatternCopy failed.");
      return rc;
    }
    combined->m_numberOfPatterns = (uint16_t)++kept;
  }
  if (kept == 0) {
    KxFreeO(combined->m_patternList);
    combined->m_patternList = NULL;
  } else if (kept < capacity) {
    // Skipped duplicates leave unused slots at the end. The result goes to a local first, so on
    // null the group still refers to its old list and can be destroyed.
    KxPattern* shrunk = KxReallocO(combined->m_patternList, kept * sizeof(KxPattern));
    if (shrunk == NULL) {
      KxPatternGroupDestroy(combined, 1);
      KX_TRACE_ERROR("KxPatternGroupMerge: KxRealloc failed to rallocate pattern list.");
      return KX_ERROR_FAILED_ALLOCATION;
    }
    combined->m_patternList = shrunk;
  }
  return KX_ERROR_SUCCESS;
}

// Leaves null pointers and a zero count behind. The struct itself is not freed, and m_strstrLength
// keeps its old value.
void KxPatternGroupDestroy(KxPatternGroup* self, int original) {
  if (self == NULL) return;
  for (uint16_t i = 0; i < self->m_numberOfPatterns; ++i) KxPatternDestroy(&self->m_patternList[i], original);
  KxFreeO(self->m_patternList);
  self->m_patternList = NULL;
  self->m_numberOfPatterns = 0;
  if (original == 1) KxFreeO(self->m_strstr);
  self->m_strstr = NULL;
}

void KxPatternGroupDestroyRegexRegisters(KxPatternGroup* self) {
  if (self == NULL) return;
  for (uint16_t i = 0; i < self->m_numberOfPatterns; ++i) KxPatternDestroyRegexRegisters(&self->m_patternList[i]);
}

// Writes the string length, the string without a terminator, the pattern count and then each
// pattern. The first failure ends the call, and what was written before it stays in the file.
KX_ERROR_CODE KxPatternGroupWrite(const KxPatternGroup* self, KxFileHandle* file) {
  // A null string is written as length 0 whatever m_strstrLength holds, so the write below never
  // reads through null.
  uint16_t length = self->m_strstr != NULL ? self->m_strstrLength : 0;
  KX_ERROR_CODE rc = file->m_vt.m_WriteUShort(file->m_filePtr, length);
  if (rc != 0) {
    KX_TRACE_ERROR("KxPatternGroupWrite: Failed to write common string size.");
    return rc;
  }
  if (length != 0 && (rc = file->m_vt.m_WriteExactly(file->m_filePtr, self->m_strstr, length)) != 0) {
    KX_TRACE_ERROR("KxPatternGroupWrite: Failed to write common string.");
    return rc;
  }
  if ((rc = file->m_vt.m_WriteUShort(file->m_filePtr, self->m_numberOfPatterns)) != 0) {
    KX_TRACE_ERROR("KxPatternGroupWrite: Failed to write number of patterns.");
    return rc;
  }
  for (uint16_t i = 0; i < self->m_numberOfPatterns; ++i)
    if ((rc = KxPatternWrite(&self->m_patternList[i], file)) != 0) {
      KX_TRACE_ERROR("KxPatternGroupWrite: Failed to write pattern.");
      return rc;
    }
  return KX_ERROR_SUCCESS;
}
