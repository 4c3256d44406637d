#include "KxDatabaseV7Lookup.h"

KX_ERROR_CODE KxDatabaseV7LookupNoLock(KxDatabaseHandle* handle, KxDatabaseDataParams* params, uint32_t lookupType) {
  (void)handle;
  (void)params;
  (void)lookupType;
  return KX_ERROR_SUCCESS;
}
