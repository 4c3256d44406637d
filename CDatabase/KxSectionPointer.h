/* What a loader of one database section needs from a lookup handle. */
#ifndef KXSECTIONPOINTER_H
#define KXSECTIONPOINTER_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxDatabaseHandle_ KxDatabaseHandle;
typedef struct KxFileHandle_ KxFileHandle;
typedef struct KxFilePointer_ KxFilePointer;

/* The database's file data, its data file and a new file pointer at offset
 * 0 (the caller destroys it). Failures are traced as "<who>: Failed to
 * obtain database.", "<who>: Failed to obtain database file." and
 * "<who>: <pointerMessage>"; they give 1, 1 and 43. */
KX_ERROR_CODE KxSectionPointerOpen(KxDatabaseHandle* handle, const char* who, const char* pointerMessage,
                                   KxDatabaseData** data, KxFileHandle** file, KxFilePointer** pointer);

/* As above, then finds section `id` and puts the pointer at its start: 0,
 * 1 when the section is absent, 2 when the directory could not be read, 3
 * when the seek failed, or minus the opening's error (no pointer is left on
 * any failure). */
int KxSectionPointerOpenSection(KxDatabaseHandle* handle, const char* who, const char* pointerMessage, uint16_t id,
                                KxFilePointer** pointer);

#ifdef __cplusplus
}
#endif

#endif
