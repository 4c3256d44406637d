/* The section directory of a master database file. */
#ifndef KXDATABASEHEADER_H
#define KXDATABASEHEADER_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxFileHandle_ KxFileHandle;

/* Looks section `id` up in the directory of the file behind `file` (the
 * directory's place depends on `fileData`'s magic): 0 found, with its offset
 * and length stored; 1 not in the directory; -1 a null argument or a read
 * failure. Reads through its own file pointer, not the page cache. */
int KxDatabaseGetHeaderEntry(KxDatabaseData* fileData, KxFileHandle* file, uint16_t id, uint32_t* offset,
                             uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif
