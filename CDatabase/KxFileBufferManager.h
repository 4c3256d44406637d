/* The page cache of the database and host-index files. For now: its
 * parameter checks, which engine start applies. */
#ifndef KXFILEBUFFERMANAGER_H
#define KXFILEBUFFERMANAGER_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxFileBufferCB_ KxFileBufferCB;
typedef struct KxFileBuffer_ KxFileBuffer;

/* value >= minimum: value; 0: the default; otherwise the minimum. */
uint32_t KxFileBufferManagerLimitCheck(uint32_t value, uint32_t minimum, uint32_t defaultValue);
/* Fills defaults and minimums; the buffer size is given in units (1 KiB for
 * a database cache, 4 KiB for a host-index cache) and becomes bytes. */
void KxFileBufferManagerLimitsCheck(KxFileBufferManagerParams* params, int database);
/* 1 for null, 85 for an inconsistent record. */
KX_ERROR_CODE KxFileBufferManagerValidateParams(const KxFileBufferManagerParams* params);

#ifdef __cplusplus
}
#endif

#endif
