/*
 * Loads a custom category database from its file and answers which categories apply to a URL. A
 * record comes from KxCustomDbInit or KxCustomDbInitShared, and KxCustomDbLoad then checks the
 * file and follows its directory to the info, category and host elements, with address ranges
 * behind them. KxCustomDbLookup searches the host table from the full name towards its parent
 * domains, picks a path entry, and adds the categories of matching address ranges. Those ranges
 * live in maps outside the record. Load and lookup do not take the record's lock themselves;
 * KxCustomDbLock and KxCustomDbUnlock are there for the caller. The mode in g_sharedMode decides
 * whether memory comes from a shared pool.
 */
#include "KxCustomDb.h"

#include <stdio.h>
#include <string.h>

#include "IPRanges/CustomDBIPMap.h"
#include "KxCEIPAddress.h"
#include "KxCESharedMemory.h"
#include "KxCategorizationEngine.h"
#include "KxCategoryArray.h"
#include "KxChecksum.h"
#include "KxFile.h"
#include "KxMemory.h"
#include "KxReadWriteLock.h"
#include "KxTrace.h"
#include "KxUtilities.h"

enum { kFirstCustomCategory = 1899, kDirectoryStart = 10 };

// The file's buckets must have been filled with this same hash, since FindHost looks in one bucket
// only. Arithmetic wraps at 32 bits and the top bit is cleared; "ab" gives 97 * 65599 + 98 =
// 6363201. Case matters here although the name comparison ignores it, so a name has to arrive in
// the case the file was built with.
uint32_t KxCustomDbHostHash(const char* name, uint32_t length) {
  uint32_t h = 0;
  for (uint32_t i = 0; i < length; ++i) h = h * 65599u + (uint8_t)name[i];
  return h & 0x7FFFFFFFu;
}

// Without a shared mode record the process counts as standalone.
static KxMemoryEnvironmentMode Mode(void) { return g_sharedMode != NULL ? g_sharedMode->m_mode : KX_MEM_STANDALONE; }

/* ---- set-up and tear-down ---- */

KX_URLDB_API int KxCustomDbSetup(KxCustomDb* db, const char* filename) {
  if (db == NULL || filename == NULL) return KX_ERROR_NULL_POINTER;
  // Zeroed first, so that after an early return the fields not yet reached are null and the caller
  // can tear the record down.
  memset(db, 0, sizeof *db);
  // Only standalone records get a lock; in the other modes m_lock stays null and locking does
  // nothing.
  if (Mode() == KX_MEM_STANDALONE) {
    db->m_lock = KxReadWriteLockInit();
    if (db->m_lock == NULL) {
      KX_TRACE_ERROR("KxCustomDbSetup: Failed to initialize RTU's lock.");
      return KX_ERROR_MUTEX_INIT;
    }
  }
  size_t length = strlen(filename);
  db->m_path = KxMallocO(length + 1);
  if (db->m_path == NULL) {
    KX_TRACE_ERROR("KxCustomDbSetup: Failed to allocate memory for Custom Database file name.");
    return KX_ERROR_FAILED_ALLOCATION;
  }
  memcpy(db->m_path, filename, length + 1);
  KxCategoryListInit(&db->m_categories);
  return KX_ERROR_SUCCESS;
}

static void DestroyFilename(KxCustomDbHostFilename* f) {
  KxFreeO(f->m_filename);
  KxFreeO(f->m_categories);
}

static void DestroyProtocol(KxCustomDbHostProtocol* p) {
  if (p->m_filenames != NULL) {
    for (uint32_t i = 0; i < p->m_numberOfFilenames; ++i) DestroyFilename(&p->m_filenames[i]);
    KxFreeO(p->m_filenames);
  }
  // Left empty rather than dangling, because KxCustomDbReadHostEntry refills the same slot when a
  // protocol is listed twice.
  p->m_filenames = NULL;
  p->m_numberOfFilenames = 0;
}

static void DestroyHostEntry(KxCustomDbHostEntry* e) {
  KxFreeO(e->m_hostname);
  // The three slots are the ones SlotOf hands out.
  for (int s = 0; s < 3; ++s) DestroyProtocol(&e->m_protocols[s]);
}

// Copes with a partly read table, since the readers allocate zeroed arrays and set each count
// before filling the entries. Pointer and count are reset at the end, so a second call does
// nothing and the table can be loaded again.
KX_URLDB_API void KxCustomDbDestroyHashTable(KxCustomDbHash* hash) {
  if (hash == NULL) return;
  if (hash->m_buckets != NULL) {
    for (uint32_t b = 0; b < hash->m_numberOfBuckets; ++b) {
      KxCustomDbHashBucket* bucket = &hash->m_buckets[b];
      if (bucket->m_entries == NULL) continue;
      for (uint32_t i = 0; i < bucket->m_numberOfEntries; ++i) DestroyHostEntry(&bucket->m_entries[i]);
      KxFreeO(bucket->m_entries);
    }
    KxFreeO(hash->m_buckets);
  }
  hash->m_buckets = NULL;
  hash->m_numberOfBuckets = 0;
}

/* The standalone record and what it owns. */
static void DestroyStandalone(KxCustomDb* db) {
  KxCategoryListDestroy(&db->m_categories);
  KxCustomDbDestroyHashTable(&db->m_hosts);
  if (db->m_lock != NULL) KxReadWriteLockDestroy(db->m_lock);
  KxFreeO(db->m_path);
  KxFreeO(db);
}

KX_URLDB_API void KxCustomDbDestroy(KxCustomDb* db) {
  if (db == NULL) return;
  // In the shared modes the slot's pool is reclaimed when the slot is reused.
  if (g_sharedMode != NULL && Mode() != KX_MEM_STANDALONE) return;
  DestroyStandalone(db);
}

KX_URLDB_API KxCustomDb* KxCustomDbInit(const char* filename) {
  if (filename == NULL) {
    KX_TRACE_ERROR("KxCustomDbInit: NULL Custom DB File filename passed.");
    return NULL;
  }
  KxCustomDb* db = KxCallocO(1, sizeof *db);
  if (db == NULL) {
    KX_TRACE_ERROR("KxCustomDbInit: KxMalloc failed to allocate memory for new Custom Database.");
    return NULL;
  }
  if (KxCustomDbSetup(db, filename) != 0) {
    // The record is not yet known to anyone else, so whatever the set-up managed to allocate is
    // released here.
    DestroyStandalone(db);
    return NULL;
  }
  return db;
}

// In reader mode this hands out the record found in the control block, null if there is none. The
// other shared modes empty the slot's pool and build a new record in it, which still has to be
// filled by KxCustomDbLoad.
KX_URLDB_API KxCustomDb* KxCustomDbInitShared(const char* filename) {
  if (g_sharedMode == NULL || Mode() == KX_MEM_STANDALONE) return KxCustomDbInit(filename);
  KxCESharedMemoryCB* cb = KxCESharedMemoryGetCurrentCDBControlBlock(NULL);
  if (cb == NULL) {
    KX_TRACE_ERROR("KxCustomDbInitShared: Got null pointer for Custom Database control block in shared mode");
    return NULL;
  }
  KxCategorizationEngineSwitchSharedCDB();
  if (Mode() == KX_MEM_READER) {
    if (cb->m_data == NULL)
      KX_TRACE_ERROR(
          "KxCustomDbInitShared: Got database null pointer in Custom Database's control block in READER shared "
          "mode.");
    return cb->m_data;
  }
  KxCEMemoryPoolReset(&cb->m_pool);
  // While this pool is set, the record and the path copied by KxCustomDbSetup are allocated from
  // it. The previous pool must come back on success and failure alike, or later unrelated
  // allocations would land in this slot.
  KxCEMemoryPool* previous = KxCEMemoryPoolSet(&cb->m_pool);
  KxCustomDb* db = KxCallocO(1, sizeof *db);
  // Stored before the set-up and put back to null when that fails, so the control block does not
  // keep pointing at a half-made record.
  cb->m_data = db;
  if (db == NULL)
    KX_TRACE_ERROR("KxCustomDbInitShared: Failed to allocate memory for Custom Database from shared memory.");
  else if (KxCustomDbSetup(db, filename) != 0)
    db = cb->m_data = NULL;
  KxCEMemoryPoolSet(previous);
  return db;
}

// Just the value 1 asks for the write lock; every other value takes the read lock. The matching
// KxCustomDbUnlock needs the same value, as it picks the release function by it.
KX_URLDB_API void KxCustomDbLock(KxCustomDb* db, uint8_t writeLock) {
  if (db == NULL || db->m_lock == NULL) return;
  if (writeLock == 1)
    KxReadWriteLockLockWrite(db->m_lock);
  else
    KxReadWriteLockLockRead(db->m_lock);
}

KX_URLDB_API void KxCustomDbUnlock(KxCustomDb* db, uint8_t writeLock) {
  if (db == NULL || db->m_lock == NULL) return;
  if (writeLock == 1)
    KxReadWriteLockUnlockWrite(db->m_lock);
  else
    KxReadWriteLockUnlockRead(db->m_lock);
}

// The id comes from the info element, so it is 0 until a load has read one.
KX_URLDB_API int KxCustomDbGetId(KxCustomDb* db, uint32_t* id) {
  if (db == NULL) {
    KX_TRACE_ERROR("KxCustomDbGetId: NULL pointer passed for Custom DB pointer.");
    return KX_ERROR_NULL_POINTER;
  }
  if (id == NULL) {
    KX_TRACE_ERROR("KxCustomDbGetId: NULL pointer passed for Identifcator pointer.");
    return KX_ERROR_NULL_POINTER;
  }
  *id = db->m_info.m_id;
  return KX_ERROR_SUCCESS;
}

/* ---- the file ---- */

#define OPEN_FAILED(step)                                        \
  do {                                                           \
    KX_TRACE_ERROR("KxCustomDbOpenDbFile: " step);               \
    KxFileClose(file);                                           \
    return rc;                                                   \
  } while (0)

// Leaves the file at the first directory entry, with the number of entries in `entries`. The
// header is magic number, checksum and entry count, in that order. On success the caller has to
// close the file; on failure it is closed here, but both callers still run KxFileDestroy on it.
KX_URLDB_API int KxCustomDbOpenDbFile(const char* filename, KxFile* file, uint16_t* entries) {
  KxFileInit(file);
  KX_ERROR_CODE rc = KxFileOpen(file, filename, "rb");
  if (rc != 0) {
    KX_TRACE_ERROR("KxCustomDbOpenDbFile: Failed to open Custom DB File %s.", filename);
    return rc;
  }
  uint32_t magic = 0, crc = 0, position = 0;
  if ((rc = KxFileReadULong(file, &magic)) != 0) OPEN_FAILED("Failed to read Custom DB File magic number.");
  if (magic != KX_CUSTOM_DB_MAGIC) {
    rc = KX_ERROR_FILE_FORMAT;
    OPEN_FAILED("Invalid Custom DB File file or magic number.");
  }
  if ((rc = KxFileReadULong(file, &crc)) != 0) OPEN_FAILED("Failed to read Custom DB File CRC checksum.");
  if ((rc = KxFileReadUShort(file, entries)) != 0)
    OPEN_FAILED("Failed to read Custom DB File number of Directory Entries.");
  // The checksum covers everything from this position to the end, so the directory and the
  // elements are included but the header is not.
  if ((rc = KxFileTell(file, &position)) != 0) OPEN_FAILED("Failed to get current file position in Custom DB File.");
  if (KxChecksumCrc32File(file, position) != crc) {
    rc = KX_ERROR_CRC;
    OPEN_FAILED("Invalid Custom DB File CRC checksum.");
  }
  // Computing the checksum has read the file to its end, so go back to the directory.
  if ((rc = KxFileSeek(file, position, SEEK_SET)) != 0)
    OPEN_FAILED("Failed to set file position in Custom DB File.");
  return KX_ERROR_SUCCESS;
}

// Answers 1, or 0 with `item` naming the field that could not be read, for the caller's trace
// message.
static int ReadDirEntry(KxFile* file, KxCustomDbDirEntry* entry, const char** item) {
  if (KxFileReadUShort(file, &entry->m_id) != 0) return *item = "m_usElementId", 0;
  if (KxFileReadULong(file, &entry->m_offset) != 0) return *item = "m_ulOffset", 0;
  if (KxFileReadULong(file, &entry->m_size) != 0) return *item = "m_ulSize", 0;
  return 1;
}

/* Runs an element reader at the element's offset and comes back, so that
 * the directory can be read on. */
static KX_ERROR_CODE AtElement(KxFile* file, const KxCustomDbDirEntry* entry, KX_ERROR_CODE (*read)(KxFile*, void*),
                               void* out) {
  uint32_t back = 0;
  KX_ERROR_CODE rc = KxFileTell(file, &back);
  if (rc == 0) rc = KxFileSeek(file, entry->m_offset, SEEK_SET);
  if (rc == 0) rc = read(file, out);
  KX_ERROR_CODE seek = KxFileSeek(file, back, SEEK_SET);
  // The way back is tried even after a failed read, but the first error is the one reported.
  return rc != 0 ? rc : seek;
}

static KX_ERROR_CODE ReadInfoHere(KxFile* file, void* out) {
  KxCustomDbInfo* info = out;
  if (KxFileReadULong(file, &info->m_id) != 0 || KxFileReadULong(file, &info->m_timestamp) != 0 ||
      KxFileReadUShort(file, &info->m_ccfVersion) != 0 || KxFileReadUShort(file, &info->m_ccuVersion) != 0 ||
      KxFileReadUShort(file, &info->m_buildVersion) != 0)
    return KX_ERROR_READ_FILE;
  return KX_ERROR_SUCCESS;
}

KX_URLDB_API int KxCustomDbReadInfo(KxFile* file, const KxCustomDbDirEntry* entry, KxCustomDbInfo* info) {
  return AtElement(file, entry, ReadInfoHere, info);
}

/* A damaged directory may name an element twice: the later one replaces the
 * earlier, which is freed first. */
static KX_ERROR_CODE ReadCategoriesHere(KxFile* file, void* out) {
  KxCategoryListDestroy(out);
  KX_ERROR_CODE rc = KxCategoryListCustomLoad(out, file);
  // A list that failed halfway is dropped, so that no partial set of categories remains.
  if (rc != 0) KxCategoryListDestroy(out);
  return rc;
}

KX_URLDB_API int KxCustomDbReadCategories(KxFile* file, const KxCustomDbDirEntry* entry, KxCategoryList* categories) {
  return AtElement(file, entry, ReadCategoriesHere, categories);
}

/* A 32-bit count whose entries, `minimum` bytes each, fit in the file. */
static int ReadCount32(KxFile* file, uint32_t minimum, uint32_t* count) {
  // Guards the allocation that follows against a damaged count. The product is taken in 64 bits: a
  // count of 0x40000001 with 4 bytes each would wrap to 4 in 32 bits and pass.
  return KxFileReadULong(file, count) == 0 && (uint64_t)*count * minimum <= KxFileBytesLeft(file);
}

// Reads length, path bytes, category count and categories. What was allocated before a failure
// stays in `f` and is released when the whole table is destroyed.
KX_URLDB_API int KxCustomDbReadHostFilename(KxFile* file, KxCustomDbHostFilename* f) {
  uint16_t length = 0;
  if (KxFileReadUShort(file, &length) != 0 || length > KxFileBytesLeft(file)) return KX_ERROR_READ_FILE;
  // The extra zeroed byte terminates the string, and lets FindCategoriesForURL look at the first
  // byte of an empty path.
  f->m_filename = KxCallocO((size_t)length + 1, 1);
  if (f->m_filename == NULL) return KX_ERROR_NOT_ENOUGH_SPACE;
  if (length > 0 && KxFileReadExactly(file, f->m_filename, length) != 0) return KX_ERROR_READ_FILE;
  // Unescaping works in place and can shorten the text, so the length used for matching is the one
  // it returns, not the one in the file.
  f->m_length = (uint16_t)KxUrlInternalUnescape(f->m_filename, length);
  uint16_t count = 0;
  if (KxFileReadUShort(file, &count) != 0 || (uint64_t)count * 2 > KxFileBytesLeft(file)) return KX_ERROR_READ_FILE;
  if (count == 0) return KX_ERROR_SUCCESS;
  f->m_categories = KxCallocO(count, sizeof(uint16_t));
  if (f->m_categories == NULL) return KX_ERROR_NOT_ENOUGH_SPACE;
  f->m_numberOfCategories = count;
  for (uint16_t i = 0; i < count; ++i)
    if (KxFileReadUShort(file, &f->m_categories[i]) != 0) return KX_ERROR_READ_FILE;
  return KX_ERROR_SUCCESS;
}

KX_URLDB_API int KxCustomDbReadHostProtocol(KxFile* file, KxCustomDbHostProtocol* p) {
  uint32_t count = 0;
  // The smallest path entry is an empty one: 2 bytes of length and 2 of category count, hence 4.
  if (!ReadCount32(file, 4, &count)) return KX_ERROR_READ_FILE;
  if (count == 0) return KX_ERROR_SUCCESS;
  p->m_filenames = KxCallocO(count, sizeof(KxCustomDbHostFilename));
  if (p->m_filenames == NULL) return KX_ERROR_NOT_ENOUGH_SPACE;
  // Set before the entries are read, so that DestroyProtocol reaches those already filled if one
  // of them fails.
  p->m_numberOfFilenames = count;
  for (uint32_t i = 0; i < count; ++i) {
    KX_ERROR_CODE rc = KxCustomDbReadHostFilename(file, &p->m_filenames[i]);
    if (rc != 0) return rc;
  }
  return KX_ERROR_SUCCESS;
}

// Gives the index into m_protocols for a protocol number, or -1 if the database has no slot for
// it. The file reader and the URL lookup both go through it, so the two cannot disagree on the
// order.
static int SlotOf(int32_t protocol) {
  switch (protocol) {
    case 2: return 0;
    case 130: return 1;
    case 1: return 2;
    default: return -1;
  }
}

KX_URLDB_API int KxCustomDbReadHostEntry(KxFile* file, KxCustomDbHostEntry* e) {
  uint16_t length = 0, protocols = 0;
  if (KxFileReadUShort(file, &length) != 0 || length > KxFileBytesLeft(file)) return KX_ERROR_READ_FILE;
  e->m_hostname = KxCallocO((size_t)length + 1, 1);
  if (e->m_hostname == NULL) return KX_ERROR_NOT_ENOUGH_SPACE;
  if (length > 0 && KxFileReadExactly(file, e->m_hostname, length) != 0) return KX_ERROR_READ_FILE;
  // The name is kept as it is in the file, neither unescaped nor lowered;
  // KxCustomDbHostNameCompare ignores case instead.
  e->m_length = length;
  if (KxFileReadUShort(file, &protocols) != 0) return KX_ERROR_READ_FILE;
  for (uint16_t i = 0; i < protocols; ++i) {
    uint16_t protocol = 0;
    if (KxFileReadUShort(file, &protocol) != 0) return KX_ERROR_READ_FILE;
    int slot = SlotOf(protocol);
    if (slot < 0) {
      KX_TRACE_ERROR("KxCustomDbReadHostEntry: Invalid host's protocol type encountered in Custom DB File");
      return KX_ERROR_INVALID_PROTOCOL;
    }
    DestroyProtocol(&e->m_protocols[slot]);  // a protocol listed twice: the later block holds
    KX_ERROR_CODE rc = KxCustomDbReadHostProtocol(file, &e->m_protocols[slot]);
    if (rc != 0) return rc;
  }
  return KX_ERROR_SUCCESS;
}

// Entries stay in file order. FindHost does a binary search over them, so the file must hold each
// bucket sorted by KxCustomDbHostNameCompare.
KX_URLDB_API int KxCustomDbReadHashBucket(KxFile* file, KxCustomDbHashBucket* bucket) {
  uint32_t count = 0;
  // A host entry takes at least 4 bytes, 2 for the name length and 2 for the protocol count.
  if (!ReadCount32(file, 4, &count)) return KX_ERROR_READ_FILE;
  if (count == 0) return KX_ERROR_SUCCESS;
  bucket->m_entries = KxCallocO(count, sizeof(KxCustomDbHostEntry));
  if (bucket->m_entries == NULL) return KX_ERROR_NOT_ENOUGH_SPACE;
  bucket->m_numberOfEntries = count;
  for (uint32_t i = 0; i < count; ++i) {
    KX_ERROR_CODE rc = KxCustomDbReadHostEntry(file, &bucket->m_entries[i]);
    if (rc != 0) return rc;
  }
  return KX_ERROR_SUCCESS;
}

static KX_ERROR_CODE ReadHashTableHere(KxFile* file, void* out) {
  KxCustomDbHash* hash = out;
  uint32_t count = 0;
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  KxCustomDbDestroyHashTable(hash);  /* a repeated element, as above */
  // Each bucket starts with its own 4-byte count, so even an empty one takes 4 bytes.
  if (!ReadCount32(file, 4, &count)) return KX_ERROR_READ_FILE;
  if (count > 0) {
    hash->m_buckets = KxCallocO(count, sizeof(KxCustomDbHashBucket));
    if (hash->m_buckets == NULL) return KX_ERROR_NOT_ENOUGH_SPACE;
    hash->m_numberOfBuckets = count;
  }
  for (uint32_t b = 0; b < count && rc == 0; ++b) rc = KxCustomDbReadHashBucket(file, &hash->m_buckets[b]);
  // One bad bucket discards the whole table; with no buckets left, lookups skip the host search
  // instead of using half the data.
  if (rc != 0) KxCustomDbDestroyHashTable(hash);
  return rc;
}

KX_URLDB_API int KxCustomDbReadHashTable(KxFile* file, const KxCustomDbDirEntry* entry, KxCustomDbHash* hash) {
  return AtElement(file, entry, ReadHashTableHere, hash);
}

/* ---- the address ranges ---- */

static KX_ERROR_CODE RangeReadFailed(const KxCustomDb* db, const char* item) {
  // Always answers the read error, so a caller can trace and set its result in one expression.
  KX_TRACE_ERROR("KxCustomDbLoad: Failed to read Custom DB File %s %s - abandonning IP range loads", db->m_path,
                 item);
  return KX_ERROR_READ_FILE;
}

/* The categories of one range into `buffer` (65535 entries). */
static int ReadRangeCategories(KxFile* file, uint16_t* buffer, uint16_t* count) {
  // Answers 1 when the count could not be read and 2 when the list could not, which lets
  // LoadRanges name the right item. The buffer holds the largest count 16 bits can express, so no
  // further bound is needed.
  if (KxFileReadUShort(file, count) != 0) return 1;
  if ((uint64_t)*count * 2 > KxFileBytesLeft(file)) return 2;
  for (uint16_t i = 0; i < *count; ++i)
    if (KxFileReadUShort(file, &buffer[i]) != 0) return 2;
  return 0;
}

static KX_ERROR_CODE LoadRanges(const KxCustomDb* db, KxFile* file) {
  // One buffer serves all ranges in turn; it comes from the heap because 131070 bytes are a lot
  // for a stack.
  uint16_t* buffer = KxMallocHeapO(65535 * sizeof(uint16_t));
  if (buffer == NULL) return KX_ERROR_NOT_ENOUGH_SPACE;
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  uint32_t count = 0;
  // An IPv4 range takes at least 10 bytes: two 4-byte addresses and a 2-byte category count.
  if (!ReadCount32(file, 10, &count)) rc = RangeReadFailed(db, "number of IPv4 Range entries");
  // The test of rc matters from the first round on, since a rejected count is still in `count`.
  for (uint32_t i = 0; i < count && rc == 0; ++i) {
    uint32_t start = 0, end = 0;
    uint16_t n = 0;
    int failed;
    if (KxFileReadULong(file, &start) != 0)
      rc = RangeReadFailed(db, "IPv4 range start address");
    else if (KxFileReadULong(file, &end) != 0)
      rc = RangeReadFailed(db, "IPv4 range end address");
    else if ((failed = ReadRangeCategories(file, buffer, &n)) != 0)
      rc = RangeReadFailed(db, failed == 1 ? "IPv4 range number of categories" : "IPv4 range category list");
    else
      InsertCustomIPv4Range(start, end, n, buffer);
  }
  // An IPv6 range takes at least 34 bytes: four 8-byte address halves and a 2-byte category count.
  // This block follows directly on the IPv4 ranges, so it can be found only if those were read
  // completely.
  if (rc == 0 && !ReadCount32(file, 34, &count)) rc = RangeReadFailed(db, "number of IPv6 Range entries");
  for (uint32_t i = 0; i < count && rc == 0; ++i) {
    uint64_t start[2] = {0, 0}, end[2] = {0, 0};
    uint16_t n = 0;
    int failed;
    if (KxFileReadUInt64(file, &start[0]) != 0 || KxFileReadUInt64(file, &start[1]) != 0)
      rc = RangeReadFailed(db, "IPv6 range start address");
    else if (KxFileReadUInt64(file, &end[0]) != 0 || KxFileReadUInt64(file, &end[1]) != 0)
      rc = RangeReadFailed(db, "IPv6 range end address");
    else if ((failed = ReadRangeCategories(file, buffer, &n)) != 0)
      rc = RangeReadFailed(db, failed == 1 ? "IPv6 range number of categories" : "IPv6 range category list");
    else
      InsertCustomIPv6Range(start, end, n, buffer);
  }
  KxFreeHeapO(buffer);
  return rc;
}

// Fills a record made by one of the init functions. The file is opened and checked before the
// record is touched, so a missing or damaged file leaves its contents unchanged. The record
// belongs to the caller after a failure too.
KX_URLDB_API int KxCustomDbLoad(KxCustomDb* db) {
  if (db == NULL) {
    KX_TRACE_ERROR("KxCustomDbLoad: NULL pointer passed for Custom DB pointer");
    return KX_ERROR_NULL_POINTER;
  }
  // Readers use what another process has put into the shared record, so there is nothing to load.
  if (Mode() == KX_MEM_READER) return KX_ERROR_SUCCESS;
  // Ranges left by an abandoned load must not reach the next database.
  ClearCustomIPInsertMaps();
  KxFile file;
  uint16_t entries = 0;
  KX_ERROR_CODE rc = KxCustomDbOpenDbFile(db->m_path, &file, &entries);
  if (rc != 0) {
    KX_TRACE_ERROR("KxCustomDbLoad: Failed to open Custom DB File %s", db->m_path);
    KxFileDestroy(&file);
    return rc;
  }
  KxCEMemoryPool* previous = NULL;
  // A flag of its own, because the previous pool may itself be null and that must be restored as
  // well.
  int poolSet = 0;
  if (Mode() == KX_MEM_SHARED || Mode() == KX_MEM_WRITER) {
    // The elements must be allocated from the pool that holds this record, so that they share its
    // lifetime.
    KxCESharedMemoryCB* cb = KxCESharedMemoryGetCurrentCDBControlBlock(db);
    if (cb != NULL) {
      previous = KxCEMemoryPoolSet(&cb->m_pool);
      poolSet = 1;
    }
  }
  KxCustomDbDirEntry last = {0, 0, 0};
  int any = 0;
  for (uint16_t i = 0; i < entries && rc == 0; ++i) {
    KxCustomDbDirEntry entry;
    const char* item = NULL;
    if (!ReadDirEntry(&file, &entry, &item)) {
      KX_TRACE_ERROR("KxCustomDbLoad: Failed to read Custom DB File %s directory entry (%s)", db->m_path, item);
      rc = KX_ERROR_READ_FILE;
      break;
    }
    // Remembers the entry listed last, not the one with the highest offset; the ranges are
    // expected right behind its element.
    last = entry;
    any = 1;
    if (entry.m_id == KX_CUSTOM_DB_INFO)
      rc = KxCustomDbReadInfo(&file, &entry, &db->m_info);
    else if (entry.m_id == KX_CUSTOM_DB_CATEGORIES)
      rc = KxCustomDbReadCategories(&file, &entry, &db->m_categories);
    else if (entry.m_id == KX_CUSTOM_DB_HOSTS)
      rc = KxCustomDbReadHashTable(&file, &entry, &db->m_hosts);
    if (rc != 0) KX_TRACE_ERROR("KxCustomDbLoad: Failed to read Custom DB File element");
  }
  // The ranges have no directory entry. They start where the last listed element ends: offset 5000
  // and size 200 put them at 5200. Files with a build version below 2, or without an info element,
  // are taken to have none.
  if (db->m_info.m_buildVersion >= 2 && any &&
      KxFileSeek(&file, last.m_offset + last.m_size, SEEK_SET) == KX_ERROR_SUCCESS) {
    KxTraceDebug("KxCustomDb: Loading IP Ranges");
    KX_ERROR_CODE ranges = LoadRanges(db, &file);
    // An earlier error from the directory takes precedence over one from the ranges.
    if (rc == 0) rc = ranges;
  }
  KxFileClose(&file);
  KxFileDestroy(&file);
  // Restored only now, because everything read above had to be allocated from the slot's pool.
  if (poolSet) KxCEMemoryPoolSet(previous);
  // Ranges inserted before the failure must not outlive it.
  if (rc != 0) ClearCustomIPInsertMaps();
  return rc;
}

// Reads the id from a file without building a record. Just null arguments give an error code; if
// the file cannot be opened or has no readable info element, the result is still success and `id`
// is left untouched, so the caller should preset it to tell the cases apart. Opening includes the
// checksum, so the file is read to its end.
KX_URLDB_API int KxCustomDbGetFileId(const char* filename, uint32_t* id) {
  if (filename == NULL) {
    KX_TRACE_ERROR("KxCustomDbGetFileId: NULL pointer passed for Custom DB filename.");
    return KX_ERROR_NULL_POINTER;
  }
  if (id == NULL) {
    KX_TRACE_ERROR("KxCustomDbGetFileId: NULL pointer passed for Identifcator pointer.");
    return KX_ERROR_NULL_POINTER;
  }
  KxFile file;
  uint16_t entries = 0;
  if (KxCustomDbOpenDbFile(filename, &file, &entries) != 0) {
    KX_TRACE_ERROR("KxCustomDbGetFileId: Failed to open Custom DB File %s", filename);
    KxFileDestroy(&file);
    return KX_ERROR_SUCCESS;
  }
  for (uint16_t i = 0; i < entries; ++i) {
    KxCustomDbDirEntry entry;
    const char* item = NULL;
    if (!ReadDirEntry(&file, &entry, &item)) {
      KX_TRACE_ERROR("KxCustomDbGetFileId: Failed to read Custom DB File %s directory entry (%s)", filename, item);
      break;
    }
    // The first info element decides, and the search ends there whether or not it could be read.
    if (entry.m_id != KX_CUSTOM_DB_INFO) continue;
    KxCustomDbInfo info;
    if (KxCustomDbReadInfo(&file, &entry, &info) != 0)
      KX_TRACE_ERROR("KxCustomDbGetFileId: Failed to read Custom DB File %s information", filename);
    else
      *id = info.m_id;
    break;
  }
  KxFileClose(&file);
  KxFileDestroy(&file);
  return KX_ERROR_SUCCESS;
}

/* ---- lookups ---- */

static uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? (uint8_t)(c - 'A' + 'a') : c; }

// Orders names by lowered ASCII bytes, and a name that is a prefix of another comes first: "abc"
// is before "abcd". The binary search in FindHost depends on this order, so any change to it must
// also be made where the files are sorted.
KX_URLDB_API int KxCustomDbHostNameCompare(const char* hostname, uint32_t length, const KxCustomDbHostEntry* e) {
  uint32_t n = length < e->m_length ? length : e->m_length;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t a = Lower((uint8_t)hostname[i]), b = Lower((uint8_t)e->m_hostname[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return length == e->m_length ? 0 : (length < e->m_length ? -1 : 1);
}

static const KxCustomDbHostEntry* FindHost(const KxCustomDbHash* hash, const char* name, uint32_t length) {
  // Needs at least one bucket, as the remainder by zero is undefined; KxCustomDbLookup checks
  // that.
  const KxCustomDbHashBucket* bucket = &hash->m_buckets[KxCustomDbHostHash(name, length) % hash->m_numberOfBuckets];
  if (bucket->m_numberOfEntries == 1) {
    const KxCustomDbHostEntry* e = &bucket->m_entries[0];
    return e->m_length != 0 && KxCustomDbHostNameCompare(name, length, e) == 0 ? e : NULL;
  }
  // The search covers lo up to but not including hi. With 5 entries it probes 2, then 1 or 4. An
  // empty bucket gives lo equal to hi at once, so its null entry array is not touched.
  uint32_t lo = 0, hi = bucket->m_numberOfEntries;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = KxCustomDbHostNameCompare(name, length, &bucket->m_entries[mid]);
    if (c == 0) return &bucket->m_entries[mid];
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return NULL;
}

/* Custom categories are appended as they are; others once, through the
 * shared array rule. */
static void AddCategory(uint16_t category, KxCategoryEx* list, uint32_t max, uint32_t* count) {
  // Category 1898 still goes through the shared rule, 1899 is the first to be appended directly. A
  // full list silently drops further custom categories.
  if (category < kFirstCustomCategory) {
    KxDatabaseAddCategoryToArray(category, 0, 0, KX_REASON_CUSTOM_CATEGORIZATION, list, max, count);
  } else if (*count < max) {
    list[*count].category = category;
    list[*count].reason = KX_REASON_CUSTOM_CATEGORIZATION;
    ++*count;
  }
}

// Picks one path entry of the host for the URL's protocol and adds its categories. A URL path
// matches an entry when it begins with the entry's bytes, with case respected, so "img" also
// covers "imgs/x". A protocol without a slot or without entries adds nothing and is no error.
KX_URLDB_API int FindCategoriesForURL(const KxUrl6* url, const KxCustomDbHostEntry* e, KxCategoryEx* list,
                                      uint32_t max, uint32_t* count) {
  int slot = SlotOf(url->protocol);
  if (slot < 0) return KX_ERROR_SUCCESS;
  const KxCustomDbHostProtocol* p = &e->m_protocols[slot];
  if (p->m_numberOfFilenames == 0) return KX_ERROR_SUCCESS;
  // An entry with an empty path stands for the whole host, and it is recognised only in first
  // place.
  const KxCustomDbHostFilename* whole = p->m_filenames[0].m_length == 0 ? &p->m_filenames[0] : NULL;
  const KxCustomDbHostFilename* match = NULL;
  const char* path = url->pFilename;
  // A stored length of 0 means it was not measured, so the terminated string is measured here.
  uint32_t pathLength = path == NULL ? 0 : (url->filenameLen != 0 ? url->filenameLen : (uint32_t)strlen(path));
  if (pathLength > 0) {
    for (uint32_t i = whole != NULL ? 1 : 0; i < p->m_numberOfFilenames; ++i) {
      const KxCustomDbHostFilename* f = &p->m_filenames[i];
      if (f->m_length > pathLength) continue;
      // First bytes are compared as signed values, so the entries must be sorted that way: byte
      // 0xE9 counts as -23 and comes before every ASCII letter. Smaller first bytes are skipped,
      // and the first larger one ends the search.
      signed char a = (signed char)f->m_filename[0], b = (signed char)path[0];
      if (a < b) continue;
      if (a > b) break;
      // A later match replaces an earlier one: for "img/a/x.gif" the entry "img" is found first
      // and then gives way to "img/a", which is sorted behind it.
      if (memcmp(f->m_filename, path, f->m_length) == 0)
        match = f;
      else if (match != NULL)
        break;
    }
  }
  // With no path in the URL, or none that matched, the entry for the whole host applies.
  if (match == NULL) match = whole;
  if (match == NULL) return KX_ERROR_SUCCESS;
  uint32_t n = match->m_numberOfCategories < max ? match->m_numberOfCategories : max;
  for (uint32_t i = 0; i < n; ++i) AddCategory(match->m_categories[i], list, max, count);
  return KX_ERROR_SUCCESS;
}

// Collects categories from the host table first and from the address ranges afterwards, up to
// `max` in all. Finding nothing is a success with a count of 0. No lock is taken here.
KX_URLDB_API int KxCustomDbLookup(KxCustomDb* db, KxUrl6* url, KxCategoryEx* list, uint32_t max, uint32_t* count) {
  if (db == NULL) {
    KX_TRACE_ERROR("KxCustomDbLookup: NULL pointer passed for Custom DB pointer.");
    return KX_ERROR_NULL_POINTER;
  }
  if (url == NULL) {
    KX_TRACE_ERROR("KxCustomDbLookup: NULL pointer passed for URL pointer.");
    return KX_ERROR_NULL_POINTER;
  }
  if (list == NULL) {
    KX_TRACE_ERROR("KxCustomDbLookup: NULL pointer passed for category array.");
    return KX_ERROR_NULL_POINTER;
  }
  if (count == NULL) {
    KX_TRACE_ERROR("KxCustomDbLookup: NULL pointer passed for number of categories.");
    return KX_ERROR_NULL_POINTER;
  }
  if (max == 0) {
    KX_TRACE_ERROR("KxCustomDbLookup: Invalid array size passed.");
    return KX_ERROR_INVALID_PARAMETER;
  }
  *count = 0;
  const char* name = url->pHostname;
  uint32_t length = name == NULL ? 0 : (url->hostnameLen != 0 ? url->hostnameLen : (uint32_t)strlen(name));
  if (db->m_hosts.m_numberOfBuckets > 0 && length > 0) {
    KxCEIPAddress scratch;
    int numeric = CheckForNumeric6(name, length, &scratch) == 0;
    for (;;) {
      const KxCustomDbHostEntry* e = FindHost(&db->m_hosts, name, length);
      if (e != NULL) {
        FindCategoriesForURL(url, e, list, max, count);
        // The most specific host wins: the walk ends here even if its entry added nothing, so
        // categories of parent domains are not mixed in.
        break;
      }
      const char* dot = numeric ? NULL : memchr(name, '.', length);
      if (dot == NULL) break;
      length -= (uint32_t)(dot + 1 - name);
      name = dot + 1;
    }
  }
  if (*count < max) {
    uint32_t room = max - *count;
    // The range lookups take a 16-bit capacity, so more room than that is capped.
    uint16_t capacity = room > 65535 ? 65535 : (uint16_t)room;
    uint16_t stack[64];
    // Up to 64 results fit on the stack and spare an allocation on each lookup. If the larger
    // buffer cannot be had, the ranges are skipped and the host's categories still stand.
    uint16_t* found = capacity <= 64 ? stack : KxMallocHeapO((size_t)capacity * sizeof(uint16_t));
    uint16_t n = 0;
    if (found != NULL) {
      // The address searched is the one the caller stored in the URL record, not one derived from
      // the host name above. Size 1 selects the IPv4 ranges, and any other size the IPv6 ones.
      if (url->ipAddress.ipSize == 1)
        LookupCustomIPv4(url->ipAddress.ipAddress.u6_addr32[0], capacity, &n, found);
      else
        LookupCustomIPv6(url->ipAddress.ipAddress.u6_addr64, capacity, &n, found);
      // The results go through AddCategory like those of the host, so the same rules on repeats
      // and on a full list apply.
      for (uint16_t i = 0; i < n; ++i) AddCategory(found[i], list, max, count);
      if (found != stack) KxFreeHeapO(found);
    }
  }
  return KX_ERROR_SUCCESS;
}
