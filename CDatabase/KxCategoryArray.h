/* The lookup's result array: every list adds its categories through these,
 * so a category number occurs once, where it was first found. */
#ifndef KXCATEGORYARRAY_H
#define KXCATEGORYARRAY_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 added, 0 already present, -1 a null argument, no capacity or a full
 * array (tested before presence). */
int KxDatabaseAddCategoryToArray(uint16_t category, uint16_t priority, uint16_t initialDisposition,
                                 KxCategoryReason reason, KxCategoryEx* array, uint32_t capacity, uint32_t* count);
/* 1 when one of the first `count` entries has the category number. */
uint8_t KxDatabaseCategoryInList(const KxCategoryEx* array, uint32_t count, uint16_t category);

#ifdef __cplusplus
}
#endif

#endif
