/* The version-7 lookup of the function table. For now it answers success
 * and adds no category; the lookup chain fills it in. */
#ifndef KXDATABASEV7LOOKUP_H
#define KXDATABASEV7LOOKUP_H

#include "KxDatabaseData.h"

#ifdef __cplusplus
extern "C" {
#endif

KX_ERROR_CODE KxDatabaseV7LookupNoLock(KxDatabaseHandle* handle, KxDatabaseDataParams* params, uint32_t lookupType);

#ifdef __cplusplus
}
#endif

#endif
