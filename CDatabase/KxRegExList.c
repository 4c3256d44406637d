#include "KxRegExList.h"

#include <string.h>

void KxRegExListInit(KxRegExList* list) {
  if (list != NULL) memset(list, 0, sizeof *list);
}

void KxRegExListDestroy(KxRegExList* list) { KxRegExListInit(list); }
