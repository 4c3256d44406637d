/* Loading a master database into a database object, switching handles to a
 * newer object, and installing a new update or custom database. Load,
 * switch and installation run on one loader thread per object under the
 * object's master lock (write); lookups wait meanwhile. In the shared modes
 * every installation is announced by advancing the handles version. */
#ifndef KXDATABASELOAD_H
#define KXDATABASELOAD_H

#include "KxDatabase.h"
#include "KxFileHandle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens `filename` through `file` (left open) and reads its magic, trying
 * both encryption settings; with force 0 a second setting that worked
 * becomes the engine's (which it refuses once a database has loaded). */
KX_ERROR_CODE KxDatabaseGetDBMagicNumber(const char* filename, uint8_t forceEncryptionState, KxFileHandle* file,
                                         uint8_t* encrypted, uint32_t* magic);
/* Magic, checksum (checked when asked), version and index structures; 107
 * for anything but version 7. */
KX_ERROR_CODE KxDatabasePreload(KxDatabase* database, uint8_t checkChecksum);
/* A failed load leaves the object in state 1. */
KX_ERROR_CODE KxDatabaseLoad(KxDatabase* database);
KX_ERROR_CODE KxDatabaseLoadMetadata(KxDatabase* database, KxDatabaseHandle* master);
KX_ERROR_CODE KxDatabaseLoadRTU(KxDatabase* database);
KX_ERROR_CODE KxDatabaseLoadCustomDB(KxDatabase* database);
void KxDatabaseSetNewCustomDB(KxDatabase* database);
/* Loads `newDb` and makes it current; with `oldDb`, its handles, update and
 * custom database move over. A failure leaves the old object current. */
KX_ERROR_CODE KxDatabaseLoadAndSwitchDatabase(KxDatabase* oldDb, KxDatabase* newDb);
KX_ERROR_CODE KxDatabaseSwitchDatabase(KxDatabase* firstDb, KxDatabase* secondDb);
/* A failed installation keeps the current one in use. */
KX_ERROR_CODE KxDatabaseUseRTU(KxDatabase* database, const char* rtuFilename);
/* A null name removes the custom database. */
KX_ERROR_CODE KxDatabaseUseCustomDb(KxDatabase* database, const char* cdbFilename);
KX_ERROR_CODE KxDatabaseResetHandles(KxDatabase* database, uint8_t setup);
KX_ERROR_CODE KxDatabaseSharedModeSetupHandles(KxDatabase* database);

#ifdef __cplusplus
}
#endif

#endif
