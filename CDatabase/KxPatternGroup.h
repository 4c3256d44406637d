/* Patterns behind one common substring, which must occur in the URL before
 * any of them is tried. Ownership of texts as for KxPattern: copies made
 * with KxPatternGroupCopyEx share their source's texts. */
#ifndef KXPATTERNGROUP_H
#define KXPATTERNGROUP_H

#include "KxPattern.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxPatternGroup_ {
  char* m_strstr; /* null for none */
  uint16_t m_strstrLength;
  uint16_t m_numberOfPatterns;
  KxPattern* m_patternList;
} KxPatternGroup;

/* Deep copy; no expression is compiled. */
KX_ERROR_CODE KxPatternGroupCopy(KxPatternGroup* destination, const KxPatternGroup* source);
/* Shares the texts and compiles expressions of its own; a pattern that fails
 * to compile stays without expression and never matches. */
KX_ERROR_CODE KxPatternGroupCopyEx(KxPatternGroup* destination, const KxPatternGroup* source);
/* Patterns of the older `group2`, then those of the newer `group1` that it
 * lacks; KX_ERROR_INVALID_PARAMETER when more than 65535 would result. */
KX_ERROR_CODE KxPatternGroupMerge(KxPatternGroup* combined, const KxPatternGroup* group1,
                                  const KxPatternGroup* group2);
void KxPatternGroupDestroy(KxPatternGroup* self, int original);
void KxPatternGroupDestroyRegexRegisters(KxPatternGroup* self);
KX_ERROR_CODE KxPatternGroupWrite(const KxPatternGroup* self, KxFileHandle* file);

#ifdef __cplusplus
}
#endif

#endif
