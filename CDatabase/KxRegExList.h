/* The category regular-expression list: per category, pattern groups
 * matched against a URL's full text. A list made by KxRegExListInit owns
 * its texts and expressions; a handle copy (KxRegExListCopy) shares the
 * texts and owns its expressions; a merged list owns fresh texts and holds
 * no expressions (it is written and loaded again before use). A list is not
 * changed between load and destroy, so lookups may run concurrently. */
#ifndef KXREGEXLIST_H
#define KXREGEXLIST_H

#include "KxFileHandle.h"
#include "KxPatternGroup.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxRegEx_ {
  uint16_t m_category;
  uint16_t m_numberOfGroups;
  KxPatternGroup* m_list;
} KxRegEx;

typedef struct KxRegExList_ {
  uint8_t m_original; /* 1: owns its texts */
  uint32_t m_version; /* a copy carries its source's stamp */
  uint16_t m_numberOfCategories;
  KxRegEx* m_regex;
} KxRegExList;

/* Bumped by every KxRegExListInit; one thread initialises lists at a time. */
extern uint32_t s_regexVersion;

void KxRegExListInit(KxRegExList* self);
/* Reads a serialised list from the handle's position into an empty list.
 * On failure what was read stays for KxRegExListDestroy. */
KX_ERROR_CODE KxRegExListLoadFromFileHandle(KxRegExList* self, KxFileHandle* file);
/* The database's list section: 87 on an unreadable directory, 100 when absent. */
KX_ERROR_CODE KxRegExListLoadFromDatabaseData(KxRegExList* self, KxDatabaseData* data, KxFileHandle* file);
/* A list file through the enciphered layer: 12 when it does not exist. */
KX_ERROR_CODE KxRegExListLoad(KxRegExList* self, const char* filename);
/* Adds the categories whose groups match; 1 on a null or empty list, 37
 * when the result array is full. */
KX_ERROR_CODE KxRegExListLookup(const KxRegExList* self, const KxUrl6* url, KxCategoryEx* category,
                                uint32_t maxCategories, uint32_t* numberOfCategories);
/* Entries of `oldList`, merged with or followed by those of `newList`. An
 * empty result is an empty list; 85 past 65535 entries. */
KX_ERROR_CODE KxRegExListMerge(KxRegExList* combined, const KxRegExList* newList, const KxRegExList* oldList);
KX_ERROR_CODE KxRegexMerge(KxRegEx* combined, const KxRegEx* regex1, const KxRegEx* regex2);
KX_ERROR_CODE KxRegexCopy(KxRegEx* destination, const KxRegEx* source);
KX_ERROR_CODE KxRegExCopy(KxRegEx* destination, const KxRegEx* source);
KX_ERROR_CODE KxRegExListCopy(KxRegExList* destination, const KxRegExList* source);
/* The list a handle uses: `source` itself unless the engine duplicates
 * expressions; then the handle's copy in `*slot`, renewed when the source's
 * stamp changes. Must not run while the same handle looks up. */
KxRegExList* KxRegExListCopyEx(KxRegExList** slot, KxRegExList* source);
KX_ERROR_CODE KxRegExWrite(const KxRegEx* self, KxFileHandle* file);
void KxRegExDestroy(KxRegEx* self, int original);
void KxRegExListDestroy(KxRegExList* self);
void KxRegExDestroyRegexRegisters(KxRegEx* self);
void KxRegExListDestroyRegexRegisters(KxRegExList* self);

#ifdef __cplusplus
}
#endif

#endif
