/*
 * Fills, checks and tears down the record of one database file, and builds or loads its index
 * files under two lock files. A new record gets its name and page caches first. Once the caller
 * has stored the magic, the matching row of g_ddFunctions is selected, and the index structures
 * and index files then go through that row. Section readers find their offset through the file's
 * directory. KxDatabaseDataIndex leaves its locks in the record in standalone mode, and
 * KxDatabaseDataDestroy releases them last.
 */
#include "KxDatabaseData.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "KxCategorizationEngine.h"
#include "KxDatabaseHeader.h"
#include "KxIndexBuilderV7.h"
#include "KxFileHandle.h"
#include "KxFileMutex.h"
#include "KxFilePointer.h"
#include "KxFileSystem.h"
#include "KxIndexBuilder.h"
#include "KxMemory.h"
#include "KxTrace.h"

enum { kInfoSection = 256, kProtocolSection = 307, kLockWaitSeconds = 5, kCopyBlock = 4096 };

KxDBDataFunctions g_ddFunctions[2];

/* Zeroing first leaves row 0 without operations; callers here test a pointer before the call, so
   version 6 data ends in an error or a no-op. This must run before a version 7 record is indexed,
   or row 1 is just as empty. */
void KxDatabaseDataInitFunctionPointers(void) {
  memset(g_ddFunctions, 0, sizeof g_ddFunctions);
  KxIndexBuilderV7FillFunctions(&g_ddFunctions[1]);
}

static KxMemoryEnvironmentMode Mode(void) { return g_sharedMode != NULL ? g_sharedMode->m_mode : KX_MEM_STANDALONE; }

/* The zero fill comes first because KxDatabaseDataDestroy, used below when the page caches fail,
   frees whatever the fields hold; the expression list is initialised before the caches for the
   same reason. A null name is accepted here and leaves m_filename null. */
KxDatabaseData* KxDatabaseDataInit(KxDatabaseData* self, const char* fileName) {
  if (self == NULL) return NULL;
  memset(self, 0, sizeof *self);
  if (fileName != NULL) {
    size_t n = strlen(fileName) + 1;
    self->m_filename = (char*)KxMallocO(n);
    if (self->m_filename == NULL) {
      KX_TRACE_ERROR("KxDatabaseDataInit: Failed to allocate memory for file name.");
      return NULL;
    }
    memcpy(self->m_filename, fileName, n);
  }
  self->m_isEncrypted = 1;
  KxRegExListInit(&self->m_regex);
  if (KxDatabaseDataInitBufferManagers(self, KxCategorizationEngineGetDatabaseBufferManagerParams(),
                                       KxCategorizationEngineGetHostIndexBufferManagerParams()) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("Failed to initialize buffer managers.");
    KxDatabaseDataDestroy(self);
    return NULL;
  }
  return self;
}

/* A null self counts as success. When a cache cannot be made, one made earlier stays in the
   record, so the caller must run KxDatabaseDataDestroy, as KxDatabaseDataInit does. */
KX_ERROR_CODE KxDatabaseDataInitBufferManagers(KxDatabaseData* self, const KxFileBufferManagerParams* dbParams,
                                               const KxFileBufferManagerParams* hostIndexParams) {
  if (self == NULL) return KX_ERROR_SUCCESS;
  uint32_t length = 0;
  KxMemoryEnvironmentMode mode = Mode();
  if (mode == KX_MEM_SHARED || mode == KX_MEM_WRITER) {
    KxFile f;
    KxFileInit(&f);
    KX_ERROR_CODE rc = KxFileOpen(&f, self->m_filename, "rb");
    if (rc == KX_ERROR_SUCCESS) rc = KxFileGetSize(&f, &length);
    KxFileClose(&f);
    if (rc != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxDatabaseDataInit: Failed to open file %s", self->m_filename ? self->m_filename : "(null)");
      return rc;
    }
  }
  if (dbParams != NULL && (self->m_dbBufferManager = KxFileBufferManagerInit(dbParams, length)) == NULL) {
    KX_TRACE_ERROR("KxDatabaseDataInitBufferManagers: Failed to create data buffer manager.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  if (hostIndexParams != NULL &&
      (self->m_hostIndexBufferManager = KxFileBufferManagerInit(hostIndexParams, length)) == NULL) {
    KX_TRACE_ERROR("KxDatabaseDataInitBufferManagers: Failed to create host index buffer manager.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  return KX_ERROR_SUCCESS;
}

/* The mask keeps the index inside the two-row table whatever the field holds: 0 and 2 give row 0,
   1 and 3 give row 1. */
static const KxDBDataFunctions* Row(const KxDatabaseData* self) { return &g_ddFunctions[self->m_functionsIndex & 1]; }

/* Index structures must go back through the row that made them, so m_functionsIndex may not change
   between their creation and this call. The storage of the record itself stays with the caller. */
void KxDatabaseDataDestroy(KxDatabaseData* self) {
  if (self == NULL) return;
  KxFreeO(self->m_filename);
  self->m_filename = NULL;
  KxRegExListDestroy(&self->m_regex);
  const KxDBDataFunctions* row = Row(self);
  if (self->m_ipIndex != NULL && row->m_ipIndexDestroy != NULL) row->m_ipIndexDestroy(self->m_ipIndex);
  if (self->m_siteIndex != NULL && row->m_siteIndexDestroy != NULL) row->m_siteIndexDestroy(self->m_siteIndex);
  if (self->m_hostIndex != NULL && row->m_hostIndexDestroy != NULL) row->m_hostIndexDestroy(self->m_hostIndex);
  self->m_ipIndex = self->m_siteIndex = self->m_hostIndex = NULL;
  KxFileBufferManagerDestroy(self->m_hostIndexBufferManager);
  KxFileBufferManagerDestroy(self->m_dbBufferManager);
  self->m_hostIndexBufferManager = self->m_dbBufferManager = NULL;
  /* Released last, so that other processes still see the index files as in use while the
     structures and caches are being freed. */
  KxDatabaseDataDestroyMutex(self);
}

/* The comparison is by exact text: "./a.db" and "a.db" differ even if they name one file. A null
   on either side also gives -1. */
int KxDatabaseDataValidate(const KxDatabaseData* self, const char* fileName) {
  const char* stored = self != NULL ? self->m_filename : NULL;
  if (stored != NULL && fileName != NULL && strcmp(stored, fileName) == 0) return 0;
  KX_TRACE_ERROR("KxDatabaseDataValidate: Different file name. Data [%s] but New [%s] .", stored ? stored : "",
                 fileName ? fileName : "");
  return -1;
}

const char* KxDatabaseDataGetFilename(const KxDatabaseData* self) {
  if (self == NULL) {
    KX_TRACE_ERROR("KxDatabaseDataGetFilename: Null database data pointer passed.");
    return NULL;
  }
  return self->m_filename;
}

/* Works from the handle alone, so a file can be probed before its record is set up. The caller
   must copy the value into m_magic itself before selecting a row. */
KX_ERROR_CODE KxDatabaseDataReadMagicNumber(KxFileHandle* file, uint32_t* magic) {
  if (magic == NULL) return KX_ERROR_NULL_POINTER;
  KxFilePointer* p = KxFilePointerInit(file, 0, NULL);
  if (p == NULL) {
    KX_TRACE_ERROR("KxDatabaseDataReadMagicNumber: Failed to initialize database pointer.");
    return KX_ERROR_DB_POINTER_INIT;
  }
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  if (KxFilePointerSeek(p, 0) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataReadMagicNumber: KxFilePointerSeek failed.");
    rc = KX_ERROR_DB_POINTER_SEEK;
  } else if (KxFilePointerReadULong(p, magic) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataReadMagicNumber: Failed to read magic number.");
    rc = KX_ERROR_DB_POINTER_READ;
  } else if (*magic != KXDB_MAGIC_NUMBER_V6 && *magic != KXDB_MAGIC_NUMBER_V7) {
    rc = KX_ERROR_DB_MAGIC_NUMBER;
  }
  KxFilePointerDestroy(p);
  return rc;
}

/* m_magic must already be set. Run this before KxDatabaseDataInitIndexes and KxDatabaseDataIndex,
   or they work with row 0 of a fresh record. A foreign magic leaves the earlier row selected. */
KX_ERROR_CODE KxDatabaseDataSetupFunctionPointers(KxDatabaseData* self) {
  if (self == NULL) return KX_ERROR_NULL_POINTER;
  if (self->m_magic == KXDB_MAGIC_NUMBER_V6) {
    self->m_functionsIndex = 0;
  } else if (self->m_magic == KXDB_MAGIC_NUMBER_V7) {
    self->m_functionsIndex = 1;
  } else {
    KX_TRACE_ERROR("KxDatabaseDataSetupFunctionPointers: Invalid Database magic number.");
    return KX_ERROR_DB_MAGIC_NUMBER;
  }
  return KX_ERROR_SUCCESS;
}

/* Goes in the order site, IP, host and stops at the first failure: if the IP structure fails, the
   site structure is new, m_ipIndex is null and the host structure is still the old one. A row
   without an init operation counts as a failure, so version 6 data with its empty row ends with
   the site index error. */
KX_ERROR_CODE KxDatabaseDataInitIndexes(KxDatabaseData* self) {
  if (self == NULL) return KX_ERROR_NULL_POINTER;
  const KxDBDataFunctions* row = Row(self);
  if (self->m_siteIndex != NULL && row->m_siteIndexDestroy != NULL) row->m_siteIndexDestroy(self->m_siteIndex);
  self->m_siteIndex = row->m_siteIndexInit != NULL ? row->m_siteIndexInit(self) : NULL;
  if (self->m_siteIndex == NULL) {
    KX_TRACE_ERROR("KxDatabaseDataInitIndexes: Failed to initialize site index structure.");
    return KX_ERROR_SITE_INDEX_INIT;
  }
  if (self->m_ipIndex != NULL && row->m_ipIndexDestroy != NULL) row->m_ipIndexDestroy(self->m_ipIndex);
  self->m_ipIndex = row->m_ipIndexInit != NULL ? row->m_ipIndexInit(self) : NULL;
  if (self->m_ipIndex == NULL) {
    KX_TRACE_ERROR("KxDatabaseDataInitIndexes: Failed to initialize IP index structure.");
    return KX_ERROR_IP_INDEX_INIT;
  }
  if (self->m_hostIndex != NULL && row->m_hostIndexDestroy != NULL) row->m_hostIndexDestroy(self->m_hostIndex);
  self->m_hostIndex = row->m_hostIndexInit != NULL ? row->m_hostIndexInit(self) : NULL;
  if (self->m_hostIndex == NULL) {
    KX_TRACE_ERROR("KxDatabaseDataInitIndexes: Failed to initialize host index structure.");
    return KX_ERROR_HOST_INDEX_INIT;
  }
  return KX_ERROR_SUCCESS;
}

/* Finds a section; 0 found, else the caller's code with the directory's
 * answer traced in the caller's words. */
static KX_ERROR_CODE FindSection(KxDatabaseData* self, KxFileHandle* file, uint16_t id, uint32_t* offset,
                                 uint32_t* length, KX_ERROR_CODE code, const char* op, const char* what) {
  /* The directory answers 0 for found, -1 for a failed search and 1 for an absent section. The
     caller gets the same code for whatever is not 0; just the trace tells the cases apart. */
  int r = KxDatabaseGetHeaderEntry(self, file, id, offset, length);
  if (r == 0) return KX_ERROR_SUCCESS;
  if (r == -1)
    KX_TRACE_ERROR("%s: Failed to find %s not found in database.", op, what);
  else if (r == 1)
    KX_TRACE_ERROR("%s: %s not found in database.", op, what);
  else
    KX_TRACE_ERROR("%s: KxDatabaseGetHeaderEntry returned unknown value %d.", op, r);
  return code;
}

/* Values are gathered in locals and handed out after the last read, so on an error the caller's
   variables keep what they held. The record itself is not changed: the caller has to store the
   version in m_version. */
KX_ERROR_CODE KxDatabaseDataGetInfo(KxDatabaseData* self, KxFileHandle* file, uint32_t* version, uint16_t* year,
                                    uint16_t* month, uint16_t* day) {
  KxFilePointer* p = KxFilePointerInit(file, 0, NULL);
  if (p == NULL) {
    KX_TRACE_ERROR("KxDatabaseDataGetInfo: Failed to initialize database pointer.");
    return KX_ERROR_DB_POINTER_INIT;
  }
  uint32_t offset = 0, length = 0, v = 0, previous = 0;
  uint16_t y = 0, m = 0, d = 0;
  KX_ERROR_CODE rc = FindSection(self, file, kInfoSection, &offset, &length, KX_ERROR_DB_INFO_HEADER_NOT_FOUND,
                                 "KxDatabaseDataGetInfo", "Database Info Header");
  if (rc == KX_ERROR_SUCCESS && KxFilePointerSeek(p, offset) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataGetInfo: KxFilePointerSeek failed.");
    rc = KX_ERROR_DB_POINTER_SEEK;
  }
  /* The rows follow the stored order of the fields, and the pointer moves on with each read. The
     second value is read only to get past it; dropping or moving a row would shift the fields
     after it. */
  const struct {
    uint32_t* wide;
    uint16_t* narrow;
    const char* what;
  } fields[] = {{&v, NULL, "version"}, {&previous, NULL, "pointer"}, {NULL, &y, "year"}, {NULL, &m, "month"},
                {NULL, &d, "day"}};
  for (size_t i = 0; rc == KX_ERROR_SUCCESS && i < sizeof fields / sizeof fields[0]; ++i) {
    int failed = fields[i].wide != NULL ? KxFilePointerReadULong(p, fields[i].wide)
                                        : KxFilePointerReadUShort(p, fields[i].narrow);
    if (failed != 0) {
      KX_TRACE_ERROR("KxDatabaseDataGetInfo: Failed to read database %s.", fields[i].what);
      rc = KX_ERROR_DB_POINTER_READ;
    }
  }
  if (rc == KX_ERROR_SUCCESS) {
    if (version != NULL) *version = v;
    if (year != NULL) *year = y;
    if (month != NULL) *month = m;
    if (day != NULL) *day = d;
  }
  KxFilePointerDestroy(p);
  return rc;
}

KX_ERROR_CODE KxDatabaseDataGetProtocolHeader(KxDatabaseData* self, KxFileHandle* file, uint32_t* offset,
                                              uint32_t* length) {
  return FindSection(self, file, kProtocolSection, offset, length, KX_ERROR_PROTOCOL_HEADER_NOT_FOUND,
                     "KxDatabaseDataGetProtocolHeader", "7.7 Protocol Header");
}

/* m_version has to be set before this call, as it becomes part of the target's name. The pointer
   is placed at the section start because the copy reads from wherever the pointer stands. */
KX_ERROR_CODE KxDatabaseDataExtractProtocols(KxDatabaseData* self, KxFileHandle* file) {
  uint32_t offset = 0, length = 0;
  KX_ERROR_CODE rc = KxDatabaseDataGetProtocolHeader(self, file, &offset, &length);
  if (rc != KX_ERROR_SUCCESS) return rc;
  KxFilePointer* p = KxFilePointerInit(file, 0, NULL);
  if (p == NULL) {
    KX_TRACE_ERROR("KxDatabaseDataExtractProtocols: Failed to initialize database pointer.");
    return KX_ERROR_DB_POINTER_INIT;
  }
  if (KxFilePointerSeek(p, offset) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataExtractProtocols: KxFilePointerSeek failed.");
    rc = KX_ERROR_DB_POINTER_SEEK;
  } else if (KxDatabaseDataCopyProtocolsToFile(self, p, length) < 0) {
    /* Any negative answer, also one for a failed write or rename, reaches the caller as this read
       error; the trace holds the real cause. */
    KX_TRACE_ERROR("KxDatabaseDataExtractProtocols: Failed to copy protocol data to file.");
    rc = KX_ERROR_DB_POINTER_READ;
  }
  KxFilePointerDestroy(p);
  return rc;
}

static int WriteBlock(KxFile* f, const uint8_t* block, uint32_t n, const char* what) {
  if (n > 0 && KxFileWriteExactly(f, block, n) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseDataCopyProtocolsToFile: %s", what);
    return -KX_ERROR_WRITE_FILE;
  }
  return 0;
}

/* Opens a fresh temporary file beside `name` ("<name>.NNN.tmp", exclusive
 * create, so two writers never share one). */
static KX_ERROR_CODE OpenTemporary(KxFile* f, const char* name, char* temp) {
  /* Tries the numbers 0 to 999 and moves on just when the file exists already; another error, such
     as a missing directory, would repeat for each number. The caller's buffer must hold the name
     plus the suffix. */
  for (uint32_t i = 0; i < 1000; ++i) {
    KxFileSystemGetTempFileName(NULL, name, i, temp);
    f->m_fd = fopen(temp, "wbx");
    if (f->m_fd != NULL) {
      f->m_open = 1;
      return KX_ERROR_SUCCESS;
    }
    if (errno != EEXIST) break;
  }
  return KX_ERROR_OPEN_FILE;
}

/* The copy goes to a temporary file renamed over the old one at the end, so
 * a crash or a failed read never leaves a truncated protocols file. */
int KxDatabaseDataCopyProtocolsToFile(KxDatabaseData* self, KxFilePointer* pointer, uint32_t length) {
  if (self == NULL || self->m_filename == NULL || pointer == NULL) return -KX_ERROR_NULL_POINTER;
  /* Keeps the directory with its slash: for /data/a.db and version 12, directory is 6 and the name
     becomes /data/protocols.12.dat. Without a slash it is 0 and the file goes to the current
     directory. */
  const char* slash = strrchr(self->m_filename, '/');
  int directory = slash != NULL ? (int)(slash - self->m_filename) + 1 : 0;
  char name[4096];
  int n = snprintf(name, sizeof name, "%.*sprotocols.%u.dat", directory, self->m_filename, (unsigned)self->m_version);
  if (n < 0 || (size_t)n >= sizeof name) return -KX_ERROR_POSSIBLE_BUFFER_OVERFLOW;
  char temp[sizeof name + 16];
  KxFile f;
  KxFileInit(&f);
  KX_ERROR_CODE rc = OpenTemporary(&f, name, temp);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseDataCopyProtocolsToFile: Failed to protocol data file %s", name);
    return -rc;
  }
  uint8_t block[kCopyBlock];
  uint32_t filled = 0;
  int result = 0;
  /* Bytes collect in block and go out when it is full. For 10000 bytes that is two writes of 4096
     in the loop and one of 1808 after it. filled returns to 0 at the border, so the index stays
     below kCopyBlock. */
  for (uint32_t i = 0; i < length && result == 0; ++i) {
    if (KxFilePointerReadUChar(pointer, &block[filled]) != 0) {
      KX_TRACE_ERROR("KxDatabaseDataCopyProtocolsToFile: Error reading protocol data %d.", -1);
      result = -KX_ERROR_DB_POINTER_READ;
    } else if (++filled == kCopyBlock) {
      result = WriteBlock(&f, block, filled, "Failed to write buffer");
      filled = 0;
    }
  }
  if (result == 0) result = WriteBlock(&f, block, filled, "Failed to write remaining buffer");
  /* The flush hands the stream's buffer to the system and fsync brings it to disk. Both come
     before the rename, so the final name does not point at data that a crash could still lose. */
  if (result == 0 && (KxFileFlush(&f) != KX_ERROR_SUCCESS || fsync(fileno(f.m_fd)) != 0)) {
    KX_TRACE_ERROR("KxDatabaseDataCopyProtocolsToFile: Failed to flush remaining buffer");
    result = -KX_ERROR_WRITE_FILE;
  }
  KxFileClose(&f);
  if (result == 0 && KxFileSystemRename(temp, name) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataCopyProtocolsToFile: Failed to remove file %s.", name);
    result = -KX_ERROR_FILE;
  }
  if (result != 0) KxFileSystemRemove(temp);
  return result == 0 ? (int)length : result;
}

/* ---- index run ---- */

static void FreeMutex(KxFileMutex** mutex) {
  KxFileMutexDestroy(*mutex);
  *mutex = NULL;
}

/* Creates the index lock of `type` and takes it without waiting. On a
 * failure both locks are freed, the index lock's file left as it is. */
static KX_ERROR_CODE TakeIndexLock(KxDatabaseData* self, const char* flagName, KxFileMutexType type,
                                   KxFileMutex** index, KxFileMutex** check) {
  *index = KxFileMutexInitEx(self, flagName, type);
  KX_ERROR_CODE rc = *index != NULL ? KxFileMutexLock(*index, 0) : KX_ERROR_FILE_MUTEX_INIT;
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseDataIndex: Failed to acquire index file mutex %s.", flagName);
    /* A lock that was not obtained may belong to another process; with m_locked cleared, freeing
       the object leaves that process's file in place. The check lock is freed as well, so callers
       just return the code. */
    if (*index != NULL) (*index)->m_locked = 0;
    FreeMutex(index);
    FreeMutex(check);
  }
  return rc;
}

/* Releases the index lock under the check lock; without the check lock the
 * index lock's file is left as it is. */
static void ReleaseUnderCheck(KxFileMutex** check, KxFileMutex** index) {
  if (*index != NULL) {
    /* Without the check lock another process might be testing the index lock at this moment, so
       the object is freed but its file stays. */
    if (*check == NULL || KxFileMutexLock(*check, kLockWaitSeconds) != KX_ERROR_SUCCESS) (*index)->m_locked = 0;
    FreeMutex(index);
  }
  FreeMutex(check);
}

/* Runs in two rounds under the check lock. The first validates the files and picks the index
   lock's type; the check lock is then let go during the build or load. The second, for version 7,
   swaps that index lock for a reader's and keeps both objects. Failure paths free both locks, so
   the record's lock fields change only after the last lock is held. */
KX_ERROR_CODE KxDatabaseDataIndex(KxDatabaseData* self, KxFileHandle* file, uint8_t reuseIndexes, uint8_t createOnly) {
  if (self == NULL) return KX_ERROR_NULL_POINTER;
  char flagName[KX_INDEX_FILE_NAME_SIZE], checkName[KX_INDEX_FILE_NAME_SIZE];
  KxIndexBuilderFileNames names;
  memset(&names, 0, sizeof names);
  names.m_indexFlagFile = flagName;
  names.m_indexCheckFile = checkName;
  KX_ERROR_CODE rc = KxIndexBuilderGetFileNames(self, &names);
  if (rc != KX_ERROR_SUCCESS) return rc;
  const KxDBDataFunctions* row = Row(self);

  KxFileMutex* check = KxFileMutexInitEx(self, checkName, KX_FMTX_FLAG);
  if (check == NULL) {
    KX_TRACE_ERROR("KxDatabaseDataIndex: Failed to initialize a index check file mutex.");
    return KX_ERROR_FILE_MUTEX_INIT;
  }
  if ((rc = KxFileMutexLock(check, kLockWaitSeconds)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseDataIndex: Failed to acquire index check file mutex %s.", checkName);
    FreeMutex(&check);
    return rc;
  }
  /* Must precede the choice of lock type: a request to reuse with missing index files has
     reuseIndexes turned from 1 to 0 here, so the next step takes a writer's lock and not a
     reader's. */
  if (row->m_indexValidate != NULL && (rc = row->m_indexValidate(self, &reuseIndexes)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseDataIndex: Failed to validate database index files.");
    FreeMutex(&check);
    return rc;
  }
  KxFileMutex* index = NULL;
  rc = TakeIndexLock(self, flagName, reuseIndexes ? KX_FMTX_READ : KX_FMTX_WRITE, &index, &check);
  if (rc != KX_ERROR_SUCCESS) return rc;
  /* The index lock now guards the files, so others need not wait on the check lock through a long
     build; those that want a conflicting index lock fail at once. */
  if ((rc = KxFileMutexUnlock(check)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseDataIndex: Failed to unlock index check file mutex %s.", checkName);
    ReleaseUnderCheck(&check, &index);
    return rc;
  }
  if (row->m_indexCreate != NULL && (rc = row->m_indexCreate(self, file, reuseIndexes, createOnly)) != 0) {
    KX_TRACE_ERROR("KxDatabaseDataIndex: Failed to create or load database indexes.");
    ReleaseUnderCheck(&check, &index);
    return rc;
  }
  if (self->m_magic != KXDB_MAGIC_NUMBER_V7) {
    ReleaseUnderCheck(&check, &index);
    return KX_ERROR_SUCCESS;
  }
  /* Turn a writer's hold into a reader's for as long as the files are used. */
  if ((rc = KxFileMutexLock(check, kLockWaitSeconds)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxDatabaseDataIndex: Failed to acquire index check file mutex %s.", checkName);
    FreeMutex(&index);
    FreeMutex(&check);
    return rc;
  }
  /* Both steps happen under the check lock, so a process that follows the same order cannot take
     the index lock in the gap between this release and the reader's hold. */
  FreeMutex(&index);
  if ((rc = TakeIndexLock(self, flagName, KX_FMTX_READ, &index, &check)) != KX_ERROR_SUCCESS) return rc;
  KxFileMutexUnlock(check);
  /* Drops a pair kept from an earlier run before the fields are overwritten, which would otherwise
     leak it. */
  KxDatabaseDataDestroyMutex(self);
  self->m_checkMutex = check;
  self->m_flagMutex = index;
  /* Outside standalone mode the pair just stored is released again, so the record holds no lock
     files after indexing. */
  if (Mode() != KX_MEM_STANDALONE) KxDatabaseDataDestroyMutex(self);
  return KX_ERROR_SUCCESS;
}

void KxDatabaseDataDestroyMutex(KxDatabaseData* self) {
  if (self == NULL) return;
  ReleaseUnderCheck(&self->m_checkMutex, &self->m_flagMutex);
}

