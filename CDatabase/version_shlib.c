/*
 * Plain C functions that return constant strings, so callers must not free or change them.
 */
#include "KxTypes.h"

KX_URLDB_API const char* _GetVersion(void) { return "8.5.3"; }
KX_URLDB_API const char* _GetBuild(void) { return "999"; }
KX_URLDB_API const char* _GetDescription(void) { return "URL database and categorisation library"; }
KX_URLDB_API const char* _GetProductName(void) { return "Web filtering server"; }
