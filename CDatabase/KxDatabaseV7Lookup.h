/* The version-7 lookup of the function table: host, address and
 * regular-expression searches of the main data file through the handle. */
#ifndef KXDATABASEV7LOOKUP_H
#define KXDATABASEV7LOOKUP_H

#include "KxDatabaseData.h"

#ifdef __cplusplus
extern "C" {
#endif

/* lookupType: bits 1 URL, 2 address, 4 regular expressions, run in that
 * order. Takes no lock. */
KX_ERROR_CODE KxDatabaseV7LookupNoLock(KxDatabaseHandle* handle, KxDatabaseDataParams* params, uint32_t lookupType);

#ifdef __cplusplus
}
#endif

#endif
