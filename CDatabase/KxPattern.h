/* A pattern: a text and how it is compared with one part of a URL record.
 * The compiled expression, its registers and its lock belong to the
 * pattern; the text belongs to whoever loaded it, so destroy takes a flag.
 * Matching changes nothing but the expression's match data, which the lock
 * (present unless the engine duplicates expressions) serialises. */
#ifndef KXPATTERN_H
#define KXPATTERN_H

#include "KxCEPrimitives.h"
#include "KxFileHandle.h"
#include "KxRegEx.h"
#include "KxUrl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t KX_PATTERN_TYPE;
enum { KX_SIMPLE = 0, KX_REGEX = 1, KX_FILE_EXT = 2, KX_SUFFIX = 3, KX_PREFIX = 4 };

typedef int32_t KX_MATCH_TARGET;
enum { KX_MATCH_TARGET_HOSTNAME = 0, KX_MATCH_TARGET_FILENAME = 1, KX_MATCH_TARGET_FULL_URL = 2 };

typedef struct KxRegExPattern_ {
  kx_regex_t* m_patternBuffer;
  kx_regmatch_t* m_registers;
  KxCESimpleMutex* m_mutex; /* null when expressions are duplicated per handle */
} KxRegExPattern;

typedef struct KxPattern_ {
  char* m_pattern; /* null for an empty pattern */
  uint16_t m_patternLength;
  uint16_t m_protocolType; /* 128: any protocol */
  uint16_t m_protocolOffset; /* length of a simple pattern's scheme prefix */
  KX_PATTERN_TYPE m_type;
  KxRegExPattern* m_regex;
} KxPattern;

void KxPatternInit(KxPattern* self);
/* Sets the scheme fields a loader gives a pattern with text. */
void KxPatternSetProtocol(KxPattern* self);
/* The pattern's type on a match, -1 otherwise. */
int32_t KxPatternMatch(const KxPattern* self, const KxUrl6* url, KX_MATCH_TARGET target);
/* 1 on a match of the whole text, -1 otherwise or without an expression. */
int32_t KxPatternFindRegEx(const KxPattern* self, const char* url, uint32_t urlLength);
/* On failure the pattern holds no expression; its text is never released. */
KX_ERROR_CODE KxPatternCompileRegEx(KxPattern* self);
KX_ERROR_CODE KxPatternCopy(KxPattern* destination, const KxPattern* source);
/* 0 when type and text are the same, -1 otherwise. */
int32_t KxPatternIsEqual(const KxPattern* left, const KxPattern* right);
/* Releases the expression; the text too when `original` is 1. */
void KxPatternDestroy(KxPattern* self, int original);
void KxPatternDestroyRegexRegisters(KxPattern* self);
KX_ERROR_CODE KxPatternWrite(const KxPattern* self, KxFileHandle* file);

#ifdef __cplusplus
}
#endif

#endif
