/*
 * Holds one URL pattern as text plus a type, and tests it against the host, path or full URL.
 * Plain types are compared byte by byte, while expressions need KxPatternCompileRegEx first and
 * are run under their mutex if they have one. Text and expression have separate ownership: a
 * pattern releases its own expression, but its text only when told that it is the original.
 */
#include "KxPattern.h"

#include <string.h>

#include "KxMemory.h"
#include "KxTrace.h"
#include "KxUtilities.h"

void KxPatternInit(KxPattern* self) {
  if (self != NULL) memset(self, 0, sizeof *self);
}

void KxPatternSetProtocol(KxPattern* self) {
  // A pattern without text keeps the protocol fields it had.
  if (self->m_patternLength == 0 || self->m_pattern == NULL) return;
  // This value switches the scheme check in KxPatternMatch off, which is how types other than
  // KX_SIMPLE leave here.
  self->m_protocolType = KXDB_PROTOCOL_OTHER;
  self->m_protocolOffset = 0;
  if (self->m_type != KX_SIMPLE) return;
  KxDBProtocolType protocol = KxUrlDetectUrlProtocol(self->m_pattern);
  self->m_protocolType = (uint16_t)protocol;
  if (protocol != KXDB_PROTOCOL_OTHER) self->m_protocolOffset = (uint16_t)(strstr(self->m_pattern, "://") - self->m_pattern + 3);
}

static int32_t RunRegEx(const KxRegExPattern* regex, const char* text) {
  // The mutex is absent when duplicate expressions are switched on; otherwise runs of the same
  // expression take turns.
  if (regex->m_mutex != NULL) KxSimpleMutexLock(regex->m_mutex);
  int rc = kx_regexec(regex->m_patternBuffer, text, 0, NULL, 0);
  if (regex->m_mutex != NULL) KxSimpleMutexUnlock(regex->m_mutex);
  return rc == 0 ? 1 : -1;
}

int32_t KxPatternFindRegEx(const KxPattern* self, const char* url, uint32_t urlLength) {
  (void)urlLength;
  if (self == NULL || self->m_regex == NULL || self->m_regex->m_patternBuffer == NULL) {
    KX_TRACE_ERROR("KxPatternFindRegEx: regex data not initialized.");
    return -1;
  }
  // The length is not used, so the text must end with a zero byte.
  return url != NULL ? RunRegEx(self->m_regex, url) : -1;
}

// Answers -1 for no match, the type for a matching plain pattern and 1 for a matching expression.
int32_t KxPatternMatch(const KxPattern* self, const KxUrl6* url, KX_MATCH_TARGET target) {
  const char* text;
  uint32_t length;
  switch (target) {
    case KX_MATCH_TARGET_HOSTNAME: text = url->pHostname; length = url->hostnameLen; break;
    case KX_MATCH_TARGET_FILENAME: text = url->pFilename; length = url->filenameLen; break;
    case KX_MATCH_TARGET_FULL_URL: text = url->pFullUrl; length = url->fullurlLen; break;
    default:
      KX_TRACE_ERROR("KxPatternMatch: invalid match target %d", (int)target);
      return -1;
  }
  if (self->m_type == KX_REGEX) return KxPatternFindRegEx(self, text, length);
  uint32_t n = self->m_patternLength;
  // The length test also keeps the suffix comparison from starting before the text.
  if (self->m_pattern == NULL || n == 0 || text == NULL || length < n) return -1;
  switch (self->m_type) {
    case KX_FILE_EXT:
    case KX_SUFFIX:
      // For ".example" in "foo.example" the comparison starts at byte 11 - 8 = 3.
      return memcmp(text + length - n, self->m_pattern, n) == 0 ? self->m_type : -1;
    case KX_PREFIX:
      return memcmp(text, self->m_pattern, n) == 0 ? KX_PREFIX : -1;
    case KX_SIMPLE:
      if (self->m_protocolType != KXDB_PROTOCOL_OTHER) {
        uint32_t at = self->m_protocolOffset;
        // One byte after the scheme rules most texts out before the search.
        if (url->protocol != self->m_protocolType || length <= at || at >= n || text[at] != self->m_pattern[at])
          return -1;
      }
      return memmem(text, length, self->m_pattern, n) != NULL ? KX_SIMPLE : -1;
    default:
      return -1;
  }
}

// Copes with a half-built record, as KxPatternCompileRegEx calls it from each failure. Taking the
// mutex waits for a running match to end, and it is unlocked again before being destroyed.
static void ReleaseRegEx(KxRegExPattern* regex) {
  if (regex == NULL) return;
  KxCESimpleMutex* mutex = regex->m_mutex;
  if (mutex != NULL) KxSimpleMutexLock(mutex);
  if (regex->m_patternBuffer != NULL) kx_re_free_pattern(regex->m_patternBuffer);
  if (regex->m_registers != NULL) kx_re_free_registers(regex->m_registers);
  regex->m_patternBuffer = NULL;
  regex->m_registers = NULL;
  if (mutex != NULL) {
    KxSimpleMutexUnlock(mutex);
    KxSimpleMutexDestroy(mutex);
  }
  KxFreeO(regex);
}

KX_ERROR_CODE KxPatternCompileRegEx(KxPattern* self) {
  // Zeroed memory matters here: ReleaseRegEx tells by null which parts were made.
  KxRegExPattern* regex = KxCallocO(1, sizeof *regex);
  if (regex == NULL) {
    KX_TRACE_ERROR("KxPatternCompileRegEx: KxCalloc failed to allocate regExPattern.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  // A failure releases only what was made here: the text may be shared
  // with the list this pattern was copied from.
  if (!KxCategorizationEngineGetDuplicateRegex()) {
    regex->m_mutex = KxSimpleMutexInit();
    if (regex->m_mutex == NULL) {
      ReleaseRegEx(regex);
      KX_TRACE_ERROR("KxPatternCompileRegEx: failed to create mutex.");
      return KX_ERROR_MUTEX_INIT;
    }
  }
  regex->m_registers = KxCallocO(1, sizeof(kx_regmatch_t));
  if (regex->m_registers == NULL) {
    ReleaseRegEx(regex);
    KX_TRACE_ERROR("KxPatternCompileRegEx: failed to allocate registers.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  regex->m_patternBuffer = KxCallocO(1, sizeof(kx_regex_t));
  if (regex->m_patternBuffer == NULL) {
    ReleaseRegEx(regex);
    KX_TRACE_ERROR("KxPatternCompileRegEx: failed to allocate pattern_buf.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  if (self->m_pattern == NULL || kx_regcomp(regex->m_patternBuffer, self->m_pattern, 2) != 0) {
    ReleaseRegEx(regex);
    return -1;
  }
  // Set only on success, so a failed compile leaves the pattern as it was. An expression already
  // held would be lost, so it must be released beforehand.
  self->m_regex = regex;
  return KX_ERROR_SUCCESS;
}

// The destination should be initialised first: a source without text leaves its text pointer
// untouched, and a failed duplication leaves the other fields unset.
KX_ERROR_CODE KxPatternCopy(KxPattern* destination, const KxPattern* source) {
  if (source->m_pattern != NULL) {
    destination->m_pattern = KxStrDup(source->m_pattern);
    if (destination->m_pattern == NULL) {
      KX_TRACE_ERROR("KxPatternCopy: Failed to allocate pattern string.");
      return KX_ERROR_FAILED_ALLOCATION;
    }
    // Expressions keep their case because it can carry meaning, as in \s and \S.
    if (source->m_type != KX_REGEX) KxToLower(destination->m_pattern);
  }
  destination->m_patternLength = source->m_patternLength;
  destination->m_type = source->m_type;
  destination->m_protocolType = source->m_protocolType;
  destination->m_protocolOffset = source->m_protocolOffset;
  // The expression is not copied; the new pattern needs its own compile before it can match.
  destination->m_regex = NULL;
  return KX_ERROR_SUCCESS;
}

// Answers 0 for equal and -1 otherwise. Two patterns without text are equal if their types agree.
int32_t KxPatternIsEqual(const KxPattern* left, const KxPattern* right) {
  if (left->m_type != right->m_type) return -1;
  if (left->m_pattern == NULL || right->m_pattern == NULL) return left->m_pattern == right->m_pattern ? 0 : -1;
  return strcmp(left->m_pattern, right->m_pattern) == 0 ? 0 : -1;
}

void KxPatternDestroy(KxPattern* self, int original) {
  if (self == NULL) return;
  ReleaseRegEx(self->m_regex);
  self->m_regex = NULL;
  // For a copy that shares its text, the pointer is left as it is and the text stays with its
  // owner.
  if (original == 1 && self->m_pattern != NULL) {
    KxFreeO(self->m_pattern);
    self->m_pattern = NULL;
  }
}

// Matching still works afterwards, as RunRegEx passes no registers.
void KxPatternDestroyRegexRegisters(KxPattern* self) {
  if (self == NULL || self->m_regex == NULL || self->m_regex->m_registers == NULL) return;
  kx_re_free_registers(self->m_regex->m_registers);
  self->m_regex->m_registers = NULL;
}

KX_ERROR_CODE KxPatternWrite(const KxPattern* self, KxFileHandle* file) {
  uint8_t type = (uint8_t)self->m_type;
  KX_ERROR_CODE rc = file->m_vt.m_WriteExactly(file->m_filePtr, &type, 1);
  if (rc != 0) {
    KX_TRACE_ERROR("KxPatternWrite: Failed to write type of pattern.");
    return rc;
  }
  // A missing text is written as length 0, whatever m_patternLength says, so that length and bytes
  // agree.
  uint16_t length = self->m_pattern != NULL ? self->m_patternLength : 0;
  rc = file->m_vt.m_WriteUShort(file->m_filePtr, length);
  if (rc != 0) {
    KX_TRACE_ERROR("KxPatternWrite: Failed to write size of pattern.");
    return rc;
  }
  // The text goes out without its terminator. An error at any step returns at once and leaves the
  // earlier parts written.
  if (length != 0 && (rc = file->m_vt.m_WriteExactly(file->m_filePtr, self->m_pattern, length)) != 0) {
    KX_TRACE_ERROR("KxPatternWrite: Failed to write pattern.");
    return rc;
  }
  return KX_ERROR_SUCCESS;
}
