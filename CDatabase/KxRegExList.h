/* The database's regular-expression list. For now the empty list that the
 * data file record holds; loading and matching come with the URL lists. */
#ifndef KXREGEXLIST_H
#define KXREGEXLIST_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxRegExList_ {
  uint32_t m_version;
  uint32_t m_numberOfEntries;
  void* m_entries;
} KxRegExList;

void KxRegExListInit(KxRegExList* list);
void KxRegExListDestroy(KxRegExList* list);

#ifdef __cplusplus
}
#endif

#endif
