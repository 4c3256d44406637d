/* Multi-term URL rules: per category, weighted terms; a set fires when the
 * running sum of its matching terms exceeds its threshold. Rules made by
 * KxMTUInit and loaded own their texts; a handle copy (KxMTUCopy) shares
 * them and owns its expressions. Loaded once, then read by lookups only. */
#ifndef KXMTU_H
#define KXMTU_H

#include "KxPattern.h"
#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxDatabaseHandle_ KxDatabaseHandle;
typedef struct KxFilePointer_ KxFilePointer;

typedef struct KxMTUTerm_ {
  KxPattern m_pattern;
  int16_t m_weight;
  KX_MATCH_TARGET m_target;
} KxMTUTerm;

typedef struct KxMTUSet_ {
  uint16_t m_category;
  uint16_t m_threshold;
  uint32_t m_numberOfTerms;
  KxMTUTerm* m_list;
} KxMTUSet;

typedef struct KxMTU_ {
  char m_original; /* 1: owns its texts */
  uint32_t m_version;
  uint32_t m_numberOfSets;
  KxMTUSet* m_list;
} KxMTU;

/* Bumped by every KxMTUInit; one thread initialises rules at a time. */
extern uint32_t s_mtuVersion;

void KxMTUInit(KxMTU* self);
/* The database's rule section; 98 when it is absent. A failure leaves the
 * rules empty. */
KX_ERROR_CODE KxMTULoad(KxMTU* self, KxDatabaseHandle* handle);
KX_ERROR_CODE KxMTUListLoadMTUSets(KxMTU* self, KxFilePointer* pointer);
KX_ERROR_CODE KxMTUListLoadSet(KxMTUSet* set, KxFilePointer* pointer);
KX_ERROR_CODE KxMTUListLoadTerm(KxMTUTerm* term, KxFilePointer* pointer);
/* Adds the categories of the firing sets; 37 when the array is full. */
KX_ERROR_CODE KxMTULookup(const KxMTU* self, const KxUrl6* url, KxCategoryEx* categoryList, uint32_t maxCategories,
                          uint32_t* numberOfCategories);
KX_ERROR_CODE KxMTUCopy(KxMTU* destination, const KxMTU* source);
KX_ERROR_CODE KxMTUSetCopy(KxMTUSet* destination, const KxMTUSet* source);
/* Shares the text; a failed compile leaves the copy without expression. */
KX_ERROR_CODE KxMTUTermCopy(KxMTUTerm* destination, const KxMTUTerm* source);
void KxMTUDestroy(KxMTU* self);
void KxMTUDestroyPatternRegexRegisters(KxMTU* self);

#ifdef __cplusplus
}
#endif

#endif
