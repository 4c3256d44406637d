/*
 * Appends categories to a caller's fixed-size array, scanning the filled part first so that a
 * repeated number is not stored twice.
 */
#include "KxCategoryArray.h"

#include "KxTrace.h"

int KxDatabaseAddCategoryToArray(uint16_t category, uint16_t priority, uint16_t initialDisposition,
                                 KxCategoryReason reason, KxCategoryEx* array, uint32_t capacity, uint32_t* count) {
  if (capacity == 0 || array == NULL || count == NULL) {
    KX_TRACE_ERROR("KxDatabaseAddCategoryToArray: Null pointer passed for one or more parameters.");
    return -1;
  }
  if (*count >= capacity) {
    KX_TRACE_ERROR("KxDatabaseAddCategoryToArray: No space in passed array to add more categories.");
    return -1;
  }
  /* A repeat changes nothing, even if its priority or reason differs: adding 7 twice returns 1,
     then 0, and the count stays 1. */
  if (KxDatabaseCategoryInList(array, *count, category)) return 0;
  KxCategoryEx* e = &array[(*count)++];
  e->category = category;
  e->priority = priority;
  e->initialDisposition = initialDisposition;
  e->reason = reason;
  return 1;
}

uint8_t KxDatabaseCategoryInList(const KxCategoryEx* array, uint32_t count, uint16_t category) {
  if (array == NULL) return 0;
  for (uint32_t i = 0; i < count; ++i)
    if (array[i].category == category) return 1;
  return 0;
}
