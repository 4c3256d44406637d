/*
 * Builds and removes a database's index files, extracts its protocols, and keeps a small info file
 * beside the database that tells whether existing indexes still belong to it. The locking entry
 * points take the master lock for writing and preload the database before the work starts; the
 * NoLock functions rely on their caller for both. Indexing first compares the info file with the
 * database, which also refreshes a stale one, then opens the database through a file handle of its
 * own and passes the outcome on as the reuse flag. The info file is replaced through a temporary
 * file and a rename.
 */
#include "KxDatabaseIndex.h"

#include <stdio.h>
#include <string.h>

#include "KxCategorizationEngine.h"
#include "KxDatabaseData.h"
#include "KxDatabaseLoad.h"
#include "KxFileHandle.h"
#include "KxFileSystem.h"
#include "KxTrace.h"

/* InfoPath takes no size for its output, so a buffer handed to it must hold this many bytes. */
enum { kPathSize = 4096 };

/* Callers run KxFileHandleDestroy on the handle whatever this returns. That is why
   KxFileHandleCreate comes first, ahead of the initialisation and the open, which can both fail. */
static KX_ERROR_CODE OpenDatabase(KxDatabase* database, KxFileHandle* file) {
  KxDatabaseData* data = &database->m_shared->m_data;
  KxFileHandleCreate(file);
  if (KxFileHandleInit(file, KxCategorizationEngineGetDbBufferSize(), (uint8_t)data->m_isEncrypted) == NULL)
    return KX_ERROR_FAILED_ALLOCATION;
  return file->m_vt.m_Open(file->m_filePtr, data->m_filename, "rb");
}

/* The caller holds the master lock or is otherwise alone with the object. The version is zeroed
   before the file is opened, so it reads 0 when the open fails; the date fields are not touched
   here and keep the caller's values in that case. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseGetInfoNoLock(KxDatabase* database, uint32_t* version, uint16_t* year, uint16_t* month,
                                      uint16_t* day) {
  KxTraceDebug("KxDatabaseGetInfo");
  if (database == NULL || database->m_shared == NULL || version == NULL) return KX_ERROR_NULL_POINTER;
  *version = 0;
  KxDatabaseData* data = &database->m_shared->m_data;
  KxFileHandle file;
  KX_ERROR_CODE rc = OpenDatabase(database, &file);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseGetInfoNoLock: Failed to open database %s.", data->m_filename ? data->m_filename : "");
  } else if ((rc = KxDatabaseDataGetInfo(data, &file, version, year, month, day)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseGetInfoNoLock: Failed to get database information.");
  }
  KxTraceDebug("returned result: %d.", rc);
  KxFileHandleDestroy(&file);
  return rc;
}

/* Which database file the index files are built from: the checksum its
 * header stores and its length. Version and date alone do not tell two
 * databases apart. */
typedef struct {
  uint32_t m_checksum;
  uint32_t m_length;
} SourceId;

/* Takes the checksum from offset 4 of the header and the length from the file system side of the
   handle. A failure can leave `id` half filled, so its contents count only on KX_ERROR_SUCCESS. */
static KX_ERROR_CODE ReadSource(KxDatabase* database, SourceId* id) {
  KxFileHandle file;
  KX_ERROR_CODE rc = OpenDatabase(database, &file);
  if (rc == KX_ERROR_SUCCESS && (rc = file.m_vt.m_Seek(file.m_filePtr, 4, SEEK_SET)) == KX_ERROR_SUCCESS &&
      (rc = file.m_vt.m_ReadULong(file.m_filePtr, &id->m_checksum)) == KX_ERROR_SUCCESS)
    rc = KxFileHandleGetFileLength(&file, &id->m_length);
  KxFileHandleDestroy(&file);
  return rc;
}

/* Writes 20 bytes in host byte order: the version (4), then year, month, day and index version (2
   each, 12 so far), then the checksum and length of the database file (4 each).
   KxDatabaseLoadInfoFromFile and SameSource read the same layout by position, so a change here has
   to be made in both. Everything that comes from the database is gathered before the temporary
   file is created, so a failure up to there leaves nothing to remove. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseSaveInfoToFile(KxDatabase* database, const char* path) {
  uint32_t version = 0;
  uint16_t fields[4] = {0, 0, 0, KX_DATABASE_INDEX_VERSION};
  KX_ERROR_CODE rc = KxDatabaseGetInfoNoLock(database, &version, &fields[0], &fields[1], &fields[2]);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseSaveInfoToFile: KxDatabaseGetInfoNoLock failed.");
    return rc;
  }
  SourceId source = {0, 0};
  if ((rc = ReadSource(database, &source)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseSaveInfoToFile: Failed to read the database file's identity.");
    return rc;
  }
  /* The 8 spare bytes leave room for the suffix: a path of 4095 characters plus ".tmp" and the
     terminator needs 4100 of the 4104 bytes. A longer path that does not fit is refused with the
     same code as a null one. */
  char temp[kPathSize + 8];
  if (path == NULL || snprintf(temp, sizeof temp, "%s.tmp", path) >= (int)sizeof temp) return KX_ERROR_NULL_POINTER;
  KxFile f;
  KxFileInit(&f);
  if ((rc = KxFileOpen(&f, temp, "wb")) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseSaveInfoToFile: Failed to open info file %s.", path);
    return rc;
  }
  static const char* const kWhat[] = {"KxDatabaseSaveInfoToFile: Failed to write database version.",
                                      "KxDatabaseSaveInfoToFile: Failed to write database year.",
                                      "KxDatabaseSaveInfoToFile: Failed to write database month.",
                                      "KxDatabaseSaveInfoToFile: Failed to write database day.",
                                      "KxDatabaseSaveInfoToFile: Failed to write database index version."};
  rc = KX_ERROR_SUCCESS;
  if (KxFileWriteExactly(&f, &version, sizeof version) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("%s", kWhat[0]);
    rc = KX_ERROR_WRITE_FILE;
  }
  for (int i = 0; rc == KX_ERROR_SUCCESS && i < 4; ++i) {
    if (KxFileWriteExactly(&f, &fields[i], sizeof fields[i]) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("%s", kWhat[i + 1]);
      rc = KX_ERROR_WRITE_FILE;
    }
  }
  /* The checksum is the first member of SourceId, so the address of the struct serves as its
     address; reordering the members would break this write. */
  if (rc == KX_ERROR_SUCCESS && (KxFileWriteExactly(&f, &source, sizeof source.m_checksum) != KX_ERROR_SUCCESS ||
                                  KxFileWriteExactly(&f, &source.m_length, sizeof source.m_length) != KX_ERROR_SUCCESS)) {
    KX_TRACE_ERROR("KxDatabaseSaveInfoToFile: Failed to write the database file's identity.");
    rc = KX_ERROR_WRITE_FILE;
  }
  /* A close can still fail on data not yet written out, so it counts as a write error, but an
     earlier error is kept. Only a completely written and closed file is renamed to the real name;
     on failure the temporary one is removed. */
  if (KxFileClose(&f) != KX_ERROR_SUCCESS && rc == KX_ERROR_SUCCESS) rc = KX_ERROR_WRITE_FILE;
  if (rc == KX_ERROR_SUCCESS && KxFileSystemRename(temp, path) != 0) rc = KX_ERROR_WRITE_FILE;
  if (rc != KX_ERROR_SUCCESS) KxFileSystemRemove(temp);
  return rc;
}

/* Reads only the first 12 bytes and leaves the checksum and length to SameSource, so a record that
   ends after the index version still loads. When a read fails part way, the outputs before it have
   already been overwritten. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseLoadInfoFromFile(const char* path, uint32_t* version, uint16_t* year, uint16_t* month,
                                         uint16_t* day, uint16_t* indexVersion) {
  if (path == NULL || version == NULL || year == NULL || month == NULL || day == NULL || indexVersion == NULL)
    return KX_ERROR_NULL_POINTER;
  KxFile f;
  KxFileInit(&f);
  KX_ERROR_CODE rc = KxFileOpen(&f, path, "rb");
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseLoadInfoFromFile: Failed to open info file %s.", path);
    return rc;
  }
  static const char* const kWhat[] = {"KxDatabaseLoadInfoFromFile: Failed to read database year.",
                                      "KxDatabaseLoadInfoFromFile: Failed to read database month.",
                                      "KxDatabaseLoadInfoFromFile: Failed to read database day.",
                                      "KxDatabaseLoadInfoFromFile: Failed to read database index version."};
  uint16_t* fields[4] = {year, month, day, indexVersion};
  if (KxFileReadExactly(&f, version, sizeof *version) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseLoadInfoFromFile: Failed to read database version.");
    rc = KX_ERROR_READ_FILE;
  }
  for (int i = 0; rc == KX_ERROR_SUCCESS && i < 4; ++i) {
    if (KxFileReadExactly(&f, fields[i], sizeof *fields[i]) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("%s", kWhat[i]);
      rc = KX_ERROR_READ_FILE;
    }
  }
  KxFileClose(&f);
  return rc;
}

/* Returns 1 when the whole path fits, 0 otherwise. Directory and name are joined with nothing
   between them, so the directory has to bring its own trailing separator. */
static int InfoPath(KxDatabase* database, const char* name, char* path) {
  char directory[kPathSize];
  const char* filename = database->m_shared->m_data.m_filename;
  if (filename == NULL || strlen(filename) >= sizeof directory) return 0;
  KxFilesystemGetDirectoryPath(filename, directory);
  int n = snprintf(path, kPathSize, "%s%s", directory, name);
  return n > 0 && n < kPathSize;
}

/* The identity after the info record matches the database file; an info
 * file without one (written before it was kept) does not. */
static int SameSource(KxDatabase* database, const char* path) {
  SourceId now = {0, 0}, stored = {0, 0};
  if (ReadSource(database, &now) != KX_ERROR_SUCCESS) return 0;
  KxFile f;
  KxFileInit(&f);
  if (KxFileOpen(&f, path, "rb") != KX_ERROR_SUCCESS) return 0;
  /* Skips the version and the four 16-bit fields, 4 + 4 * 2 = 12 bytes, to reach the checksum. */
  uint8_t record[12];
  int ok = KxFileReadExactly(&f, record, sizeof record) == KX_ERROR_SUCCESS &&
           KxFileReadExactly(&f, &stored.m_checksum, sizeof stored.m_checksum) == KX_ERROR_SUCCESS &&
           KxFileReadExactly(&f, &stored.m_length, sizeof stored.m_length) == KX_ERROR_SUCCESS;
  KxFileClose(&f);
  return ok && stored.m_checksum == now.m_checksum && stored.m_length == now.m_length;
}

/* Returns 1 only if version, date, index version and file identity all match. A missing or
   differing info file is rewritten at once, so the mismatch shows in this call's result alone and
   the caller has to act on it; a later call compares against the fresh record. If the database
   itself cannot be read, the result is 0 and an existing info file stays as it was. */
KX_URLDB_API int KxDatabaseCheckVersionFile(KxDatabase* database, const char* name) {
  if (database == NULL || database->m_shared == NULL || name == NULL) return 0;
  char path[kPathSize];
  if (!InfoPath(database, name, path)) return 0;
  if (!KxFileSystemExists(path)) {
    KxDatabaseSaveInfoToFile(database, path);
    return 0;
  }
  uint32_t version = 0, stored = 0;
  uint16_t year = 0, month = 0, day = 0, y = 0, m = 0, d = 0, indexVersion = 0;
  if (KxDatabaseGetInfoNoLock(database, &version, &year, &month, &day) != KX_ERROR_SUCCESS) return 0;
  if (KxDatabaseLoadInfoFromFile(path, &stored, &y, &m, &d, &indexVersion) == KX_ERROR_SUCCESS && stored == version &&
      y == year && m == month && d == day && indexVersion == KX_DATABASE_INDEX_VERSION &&
      SameSource(database, path))
    return 1;
  KxDatabaseSaveInfoToFile(database, path);
  return 0;
}

/* Needs a preloaded object and the master lock held for writing. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseIndexNoLock(KxDatabase* database, int reuseIndexes, int onlyCreate) {
  if (database == NULL || database->m_shared == NULL) {
    KX_TRACE_ERROR("KxDatabaseIndexNoLock: Null Database pointer passed.");
    return KX_ERROR_NULL_POINTER;
  }
  int matches = KxDatabaseCheckVersionFile(database, KX_DATABASE_INFO_FILE);
  KxDatabaseData* data = &database->m_shared->m_data;
  KxFileHandle file;
  KX_ERROR_CODE rc = OpenDatabase(database, &file);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseIndexNoLock: Failed to open database %s.", data->m_filename ? data->m_filename : "");
  } else {
    /* A loaded object holds the index lock for reading; its own hold must
     * not keep it from rebuilding (no lookup runs: the master lock is held). */
    KxDatabaseDataDestroyMutex(data);
    /* Only the value 1 makes reuse depend on the info file: with 1 and a mismatch the flag becomes
       0, with 1 and a match it stays 1. Other values pass through unchanged, so 0 asks for a
       rebuild even when the info file matches. */
    uint8_t reuse = (uint8_t)(reuseIndexes == 1 ? matches : reuseIndexes);
    if ((rc = KxDatabaseDataIndex(data, &file, reuse, (uint8_t)onlyCreate)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("KxDatabaseIndexNoLock: Failed to index database.");
  }
  KxFileHandleDestroy(&file);
  return rc;
}

/* `work` after a preload, under the master lock for writing. */
static KX_ERROR_CODE PreloadThen(KxDatabase* database, const char* fn, KX_ERROR_CODE (*work)(KxDatabase*)) {
  KxDatabaseLockWrite(database);
  KX_ERROR_CODE rc = KxDatabasePreload(database, KxCategorizationEngineGetCRC32Validation());
  if (rc != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("%s: Invalid or corrupted database file. Error code: %d", fn, rc);
  else
    rc = work(database);
  KxDatabaseUnlockWrite(database);
  return rc;
}

/* Fits KxDatabaseIndexNoLock to the one-argument form PreloadThen expects, with reuse off and
   onlyCreate on. */
static KX_ERROR_CODE Rebuild(KxDatabase* database) { return KxDatabaseIndexNoLock(database, 0, 1); }

KX_URLDB_API KX_ERROR_CODE KxDatabaseIndex(KxDatabase* database) {
  if (database == NULL || database->m_shared == NULL) {
    KX_TRACE_ERROR("KxDatabaseIndex: Null database pointer passed.");
    return KX_ERROR_NULL_POINTER;
  }
  KxTraceDebug("KxDatabaseIndex: Indexing %s.", database->m_shared->m_data.m_filename);
  return PreloadThen(database, "KxDatabaseIndex", Rebuild);
}

/* Does its own locking rather than going through PreloadThen, because an object that is already
   identified needs no second preload. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseRemoveIndexFiles(KxDatabase* database) {
  KxTraceDebug("KxDatabaseRemoveIndexFiles");
  if (database == NULL || database->m_shared == NULL) {
    KX_TRACE_ERROR("KxDatabaseRemoveIndexFiles: Null pointer passed for database.");
    return KX_ERROR_NULL_POINTER;
  }
  KxDatabaseData* data = &database->m_shared->m_data;
  KxDatabaseLockWrite(database);
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  /* Row 0 has no operations: the object was never preloaded. */
  if (data->m_magic == 0 || g_ddFunctions[data->m_functionsIndex & 1].m_indexRemoveIndexFiles == NULL) {
    /* The 0 turns off the checksum validation that PreloadThen takes from the engine's setting;
       here the preload serves only to find the right row of operations. */
    if ((rc = KxDatabasePreload(database, 0)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("KxDatabaseRemoveIndexFiles: Failed to identify database.");
  }
  if (rc == KX_ERROR_SUCCESS) {
    /* Looked up again at this point because the preload above may have changed m_functionsIndex.
       The mask keeps the index to rows 0 and 1, and a row without this operation counts as success
       with nothing removed. */
    KX_ERROR_CODE (*remove)(KxDatabaseData*) = g_ddFunctions[data->m_functionsIndex & 1].m_indexRemoveIndexFiles;
    if (remove != NULL && (rc = remove(data)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("KxDatabaseRemoveIndexFiles: Unable to remove site index files: %d.", rc);
  }
  KxDatabaseUnlockWrite(database);
  return rc;
}

/* Runs under the same conditions as KxDatabaseIndexNoLock. Its signature already suits
   PreloadThen, so KxDatabaseExtractProtocols passes it directly, without an adapter like Rebuild. */
KX_URLDB_API KX_ERROR_CODE KxDatabaseExtractProtocolsNoLock(KxDatabase* database) {
  if (database == NULL || database->m_shared == NULL) {
    KX_TRACE_ERROR("KxDatabaseExtractProtocolsNoLock: Null Database pointer passed.");
    return KX_ERROR_NULL_POINTER;
  }
  KxDatabaseCheckVersionFile(database, KX_DATABASE_INFO_FILE);
  KxDatabaseData* data = &database->m_shared->m_data;
  KxFileHandle file;
  KX_ERROR_CODE rc = OpenDatabase(database, &file);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseExtractProtocolsNoLock: Failed to open database %s.",
                   data->m_filename ? data->m_filename : "");
  } else if ((rc = KxDatabaseDataExtractProtocols(data, &file)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseExtractProtocolsNoLock: Failed to extract protocols.");
  }
  KxFileHandleDestroy(&file);
  return rc;
}

KX_URLDB_API KX_ERROR_CODE KxDatabaseExtractProtocols(KxDatabase* database) {
  if (database == NULL || database->m_shared == NULL) {
    KX_TRACE_ERROR("KxDatabaseExtractProtocols: Null database pointer passed.");
    return KX_ERROR_NULL_POINTER;
  }
  KxTraceDebug("KxDatabaseExtractProtocols: Extracting protocols from %s.", database->m_shared->m_data.m_filename);
  return PreloadThen(database, "KxDatabaseExtractProtocols", KxDatabaseExtractProtocolsNoLock);
}
