#include "KxDatabaseData.h"

#include <string.h>

KxDatabaseDataVersionRow g_databaseVersionTable[2];

void KxDatabaseDataInitFunctionPointers(void) { memset(g_databaseVersionTable, 0, sizeof g_databaseVersionTable); }

/* No database object can exist yet, so there is nothing to release. */
void KxDatabaseDestroyReal(KxDatabase* database) { (void)database; }
