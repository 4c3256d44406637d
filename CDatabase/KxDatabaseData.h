/* The database data file's version function table: one row per database
 * format. The rows' operations belong to the data-file module; until it is
 * part of the library the table holds empty rows. */
#ifndef KXDATABASEDATA_H
#define KXDATABASEDATA_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxDatabaseDataVersionRow_ {
  uint32_t m_magic;
} KxDatabaseDataVersionRow;

extern KxDatabaseDataVersionRow g_databaseVersionTable[2];

void KxDatabaseDataInitFunctionPointers(void);
/* Destroys a database object (the reader mode's old generations). */
void KxDatabaseDestroyReal(KxDatabase* database);

#ifdef __cplusplus
}
#endif

#endif
