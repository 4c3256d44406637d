/*
 * Builds and searches a file that maps the 32-bit hash of a host name to the places where that
 * name occurs. A build runs StartBuild, then ProcessHost and FinishHost per host, then StopBuild
 * and LoadSortSave. Entries gather in a memory pool that is sorted out to numbered run files when
 * it outgrows its budget. The result is a header, fixed-size sectors of items in ascending hash
 * order, and a table of each sector's hash range. For lookups, ValidateFiles or a build supplies
 * the header fields, Load reads the table, and Find searches it and then one sector.
 */
#include "KxHostIndexV7.h"

#include <stdio.h>
#include <string.h>

#include "KxFileBufferManager.h"
#include "KxFilePointer.h"
#include "KxIndexBuilder.h"
#include "KxIndexV7Files.h"
#include "KxMemory.h"
#include "KxTrace.h"
#include "KxUtilities.h"

/* The seven 32-bit header words take 28 bytes; kCrcFrom goes to both KxIndexV7WriteCrc and
   KxIndexV7Check and must stay the same for the two. An item is 8 bytes plus 12 per record, so
   three records make 44. */
enum {
  kPoolChunk = 0x1000000,
  kCrcFrom = 28,
  kItemHeader = 8,
  kRecord = 12,
  kMaxItemsPerSector = 227,
  kMaxItem = kItemHeader + kRecord * KX_HOST_INDEX_V7_MAX_RECORDS
};

/* One occurrence of a name. FinishHost counts 16 bytes for each when it decides to spill, so a new
   field affects that sum as well as SaveItem and Advance. */
typedef struct Entry {
  uint32_t m_hash;
  uint32_t m_hostOffset;
  uint32_t m_siteOffset;
  uint32_t m_host;
} Entry;

/* A hash item being assembled. */
typedef struct Item {
  uint32_t m_hash;
  uint32_t m_count;
  KxHostIndexV7Record m_records[KX_HOST_INDEX_V7_MAX_RECORDS];
  uint8_t m_overflow; /* more names than a sector can hold */
} Item;

/* The sector being filled. m_index holds item offsets from the start of m_data; m_offset and
   m_size grow together, and m_indexSize stays at twice m_indexCount. SaveSector zeroes the struct,
   and an m_indexCount of 0 tells Insert to take a new m_lowHash. */
typedef struct Sector {
  uint8_t m_data[KX_HOST_INDEX_V7_SECTOR];
  uint16_t m_index[kMaxItemsPerSector];
  uint32_t m_size;
  uint32_t m_indexSize;
  uint32_t m_offset;
  uint32_t m_indexCount;
  uint32_t m_lowHash;
  uint32_t m_highHash;
} Sector;

static void Le16(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
static void Le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
static uint32_t GetLe16(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
static uint32_t GetLe32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* An item may start at an address that is not a multiple of four, since the offset list before it
   grows by 2 bytes per item. Reading bytewise avoids a misaligned load. */
uint32_t KxHostIndexV7ItemHash(const KxHostIndexV7HashArrayItem* item) { return GetLe32((const uint8_t*)item); }
uint32_t KxHostIndexV7ItemCount(const KxHostIndexV7HashArrayItem* item) { return GetLe32((const uint8_t*)item + 4); }
/* The caller keeps i below the item's count, as no bound is checked here. Record 1 starts at byte
   8 + 12 = 20. */
KxHostIndexV7Record KxHostIndexV7ItemRecord(const KxHostIndexV7HashArrayItem* item, uint32_t i) {
  const uint8_t* r = (const uint8_t*)item + kItemHeader + kRecord * i;
  KxHostIndexV7Record out = {GetLe32(r), GetLe32(r + 4), GetLe32(r + 8)};
  return out;
}

/* Orders by hash, then kind, then offset, which brings the entries of one hash together. It
   compares instead of subtracting because the difference of two unsigned 32-bit values may not fit
   an int. */
int KxHostIndexV7BuildCompareFunc(const void* left, const void* right) {
  const Entry* a = (const Entry*)left;
  const Entry* b = (const Entry*)right;
  if (a->m_hash != b->m_hash) return a->m_hash < b->m_hash ? -1 : 1;
  if (a->m_host != b->m_host) return a->m_host < b->m_host ? -1 : 1;
  if (a->m_hostOffset != b->m_hostOffset) return a->m_hostOffset < b->m_hostOffset ? -1 : 1;
  return 0;
}

/* Treats a hash anywhere within a sector's range as equal. This works because the ranges ascend
   and do not overlap: the records of one hash form one item, which is not split between sectors. */
static int SectorCompare(const void* key, const void* element) {
  uint32_t h = *(const uint32_t*)key;
  const KxHostIndexV7FileSectorIndexHdr* s = (const KxHostIndexV7FileSectorIndexHdr*)element;
  return h < s->m_lowHash ? -1 : h > s->m_highHash ? 1 : 0;
}

void* KxHostIndexV7Init(KxDatabaseData* data) {
  (void)data;
  return KxCallocO(1, sizeof(KxHostIndexV7));
}

void KxHostIndexV7Destroy(void* index) {
  KxHostIndexV7* x = (KxHostIndexV7*)index;
  if (x == NULL) return;
  KxFreeO(x->m_sectorIndex);
  KxFreeO(x);
}

void KxHostIndexV7Stat(KxDatabaseData* data) { (void)data; }

static KX_ERROR_CODE Name(KxDatabaseData* data, char* name) {
  KxIndexBuilderFileNames names;
  memset(&names, 0, sizeof names);
  names.m_hostIndex = name;
  return KxIndexBuilderGetFileNames(data, &names);
}

/* With temp set, opens a run file and leaves its name there: number 7 adds .007 to the index name.
   The handle is set up even when no name could be made, so callers destroy it after success and
   failure alike. */
KX_ERROR_CODE KxHostIndexV7OpenFile(KxDatabaseData* data, KxFileHandle* file, char* temp, uint32_t tempNumber,
                                    const char* mode, uint8_t* exists) {
  char name[KX_INDEX_FILE_NAME_SIZE];
  KX_ERROR_CODE rc = Name(data, name);
  const char* open = name;
  uint32_t magic = KX_HOST_INDEX_V7_MAGIC;
  if (rc == KX_ERROR_SUCCESS && temp != NULL) {
    int n = snprintf(temp, KX_INDEX_FILE_NAME_SIZE, "%s.%03u", name, (unsigned)tempNumber);
    if (n < 0 || n >= KX_INDEX_FILE_NAME_SIZE) rc = KX_ERROR_POSSIBLE_BUFFER_OVERFLOW;
    open = temp;
    /* A run file begins with its entry count, not with a magic number. */
    magic = 0;
  }
  if (rc == KX_ERROR_SUCCESS)
    rc = KxIndexBuilderOpenFile(file, open, mode, KxCategorizationEngineGetHostIndexBufferSize(), magic, exists, NULL);
  else
    KxFileHandleCreate(file);
  /* A wrong magic number is not traced because ValidateFiles takes it as a reason to rebuild, not
     as a failure. */
  if (rc != KX_ERROR_SUCCESS && rc != KX_ERROR_DB_MAGIC_NUMBER)
    KX_TRACE_ERROR("KxHostIndexV7OpenFile: Failed to open Host index file %s.", open);
  return rc;
}

/* ---- build ---- */

static KX_ERROR_CODE NewPool(KxHostIndexV7BuildData* b) {
  b->m_pool = KxIndexedPoolInit(kPoolChunk, b->m_indexPoolChunkNum);
  if (b->m_pool == NULL) {
    KX_TRACE_ERROR("KxHostIndexV7StartBuild: Failed to allocate memory pool to load hostnames.");
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxHostIndexV7StartBuild(KxHostIndexV7BuildData* b, KxDatabaseData* data) {
  memset(b, 0, sizeof *b);
  b->m_data = data;
  b->m_sectorSize = KX_HOST_INDEX_V7_SECTOR;
  /* Seven tenths of the budget in MiB, split into chunks of 16 MiB with at least 16 of them. A
     budget of 1000 MiB gives 700, and (700 + 15) / 16 makes 44 chunks. */
  uint32_t share = (uint32_t)((KxIndexV7MemoryBudget(NULL) >> 20) * 7 / 10);
  b->m_indexPoolChunkNum = share > 256 ? (share + 15) / 16 : 16;
  return NewPool(b);
}

/* Reads a count and then that many length-prefixed names, adding one entry for each. The
   characters are hashed as they pass and not stored; the entry keeps the offset of the length,
   from which the name can be read again. */
static KX_ERROR_CODE ProcessPart(KxHostIndexV7BuildData* b, KxFilePointer* p, uint32_t kind, const char* part) {
  uint32_t n = 0;
  if (KxFilePointerReadExtValue(p, &n) != 0) {
    KX_TRACE_ERROR("KxHostIndexV7ProcessHost: Failed to read %s' count.", part);
    return KX_ERROR_DB_POINTER_READ;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t offset = KxFilePointerGetOffset(p), length = 0, hash = 0;
    if (KxFilePointerReadExtValue(p, &length) != 0) {
      KX_TRACE_ERROR("KxHostIndexV7ProcessHost: Failed to read %s's data.", part);
      return KX_ERROR_DB_POINTER_READ;
    }
    for (uint32_t k = 0; k < length; ++k) { /* the string hash, byte by byte */
      uint8_t c = 0;
      if (KxFilePointerReadUChar(p, &c) != 0) {
        KX_TRACE_ERROR("KxHostIndexV7ProcessHost: Failed to read %s's data.", part);
        return KX_ERROR_DB_POINTER_READ;
      }
      /* Has to agree with KxStringHash, which Find uses, or stored names could not be found. The
         bytes 97, 98 give 97 * 65599 + 98 = 6363201; longer names wrap at 32 bits. */
      hash = hash * 65599u + c;
    }
    Entry* e = (Entry*)KxIndexedPoolAlloc(b->m_pool, sizeof(Entry), NULL);
    /* The chunk limit is soft: spilling waits for FinishHost, so a host that fills the pool midway
       gets a doubled limit and one more try. */
    if (e == NULL) {
      KxIndexedPoolSetMaxChunk(b->m_pool, KxIndexedPoolGetMaxChunk(b->m_pool) * 2);
      e = (Entry*)KxIndexedPoolAlloc(b->m_pool, sizeof(Entry), NULL);
    }
    if (e == NULL) {
      KX_TRACE_ERROR("KxHostIndexV7ProcessHost: Failed to allocate memory for Host index entry.");
      return KX_ERROR_NOT_ENOUGH_SPACE;
    }
    e->m_hash = hash;
    e->m_hostOffset = offset;
    e->m_siteOffset = 0;
    e->m_host = kind;
    ++b->m_count;
  }
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxHostIndexV7ProcessHost(KxHostIndexV7BuildData* b, KxFilePointer* p) {
  /* Marks the first entry of this host, from which FinishHost fills in the site offset that is
     still 0. */
  if (b->m_marker == 0) b->m_marker = KxIndexedPoolIndexSize(b->m_pool);
  KX_ERROR_CODE rc;
  if ((rc = ProcessPart(b, p, KX_HOST_KIND_DOMAIN, "Domain")) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxHostIndexV7ProcessHost: Failed to process Domans' host section part.");
    return rc;
  }
  if ((rc = ProcessPart(b, p, KX_HOST_KIND_HOSTNAME, "Hostname")) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxHostIndexV7ProcessHost: Failed to process Hosnames' host section part.");
    return rc;
  }
  if ((rc = ProcessPart(b, p, KX_HOST_KIND_TLD, "TLD")) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxHostIndexV7ProcessHost: Failed to process TLD' host section part.");
    return rc;
  }
  return KX_ERROR_SUCCESS;
}

/* Same layout as an item with one record, 20 bytes; Advance rejects a count other than 1. */
static KX_ERROR_CODE SaveItem(KxFileHandle* f, const Entry* e) {
  KX_ERROR_CODE rc;
  if ((rc = KxIndexV7Write32(f, e->m_hash)) != 0 || (rc = KxIndexV7Write32(f, 1)) != 0 ||
      (rc = KxIndexV7Write32(f, e->m_hostOffset)) != 0 || (rc = KxIndexV7Write32(f, e->m_siteOffset)) != 0 ||
      (rc = KxIndexV7Write32(f, e->m_host)) != 0)
    KX_TRACE_ERROR("KxHostIndexV7SaveHashArrayItem: Failed to save host index entry.");
  return rc;
}

/* Sorts the pool and writes it as the next run file. */
static KX_ERROR_CODE SavePool(KxHostIndexV7BuildData* b) {
  KxIndexedPoolHeapSort(b->m_pool, KxHostIndexV7BuildCompareFunc);
  KxFileHandle f;
  char temp[KX_INDEX_FILE_NAME_SIZE];
  KX_ERROR_CODE rc = KxHostIndexV7OpenFile(b->m_data, &f, temp, b->m_tempFileCount, "wb", NULL);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxHostIndexV7SavePool: Failed to open Host index temp file.");
    KxFileHandleDestroy(&f);
    return rc;
  }
  uint32_t n = KxIndexedPoolIndexSize(b->m_pool);
  if ((rc = KxIndexV7Write32(&f, n)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxHostIndexV7SavePool: Failed to save number of Host index entries.");
  for (uint32_t i = 0; rc == KX_ERROR_SUCCESS && i < n; ++i)
    if ((rc = SaveItem(&f, (const Entry*)KxIndexedPoolAt(b->m_pool, i))) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxHostIndexV7SavePool: Failed to save Host index entry.");
      rc = KX_ERROR_WRITE_FILE;
    }
  KxFileHandleDestroy(&f);
  ++b->m_tempFileCount; /* counted even when short, so that it is removed */
  return rc;
}

/* Gives the host's entries their site offset, then spills the pool if it has grown too large.
   Spilling waits until here because sorting would scatter the entries that m_marker points to. */
KX_ERROR_CODE KxHostIndexV7FinishHost(KxHostIndexV7BuildData* b, uint32_t siteOffset) {
  uint32_t n = KxIndexedPoolIndexSize(b->m_pool);
  for (uint32_t i = b->m_marker; i < n; ++i) ((Entry*)KxIndexedPoolAt(b->m_pool, i))->m_siteOffset = siteOffset;
  b->m_marker = 0;
  int fromTest = 0;
  uint64_t budget = KxIndexV7MemoryBudget(&fromTest);
  /* An entry takes 16 bytes, so n >> 16 is the pool's size in MiB. With a budget of 1000 MiB the
     limit is 700, passed from 701 * 65536 = 45940736 entries on. A test's budget is compared in
     bytes, since the shift would turn one below a MiB into 0. */
  int spill = fromTest ? (uint64_t)n * 16 > budget * 7 / 10 : (uint64_t)(n >> 16) > (budget >> 20) * 7 / 10;
  if (!spill) return KX_ERROR_SUCCESS;
  KX_ERROR_CODE rc = SavePool(b);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxHostIndexV7FinishHost: Failed to save Host index.");
    return rc;
  }
  KxIndexedPoolDestroy(b->m_pool);
  b->m_flushed = 1;
  return NewPool(b);
}

static void RemoveRuns(KxHostIndexV7BuildData* b) {
  for (uint32_t i = 0; i < b->m_tempFileCount; ++i) {
    KxFileHandle f;
    char temp[KX_INDEX_FILE_NAME_SIZE];
    KxFileHandleCreate(&f);
    uint8_t exists = 0;
    if (KxHostIndexV7OpenFile(b->m_data, &f, temp, i, "rb", &exists) == KX_ERROR_SUCCESS)
      KxIndexV7Remove(temp, "KxHostIndexV7BuildProcessTempFiles");
    KxFileHandleDestroy(&f);
  }
}

/* Settles where LoadSortSave finds the entries. After a spill the rest of the pool becomes the
   last run, which may be empty; without one the pool stays in memory for ProcessPool. An error
   drops both the pool and the runs. */
void KxHostIndexV7StopBuild(KxHostIndexV7BuildData* b, int error) {
  if (!error && b->m_flushed) {
    if (SavePool(b) != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxHostIndexV7StopBuild: Failed to save Host index.");
    KxIndexedPoolDestroy(b->m_pool);
    b->m_pool = NULL;
  } else if (error) {
    KxIndexedPoolDestroy(b->m_pool);
    b->m_pool = NULL;
    RemoveRuns(b);
  }
}

/* ---- the file ---- */

static KX_ERROR_CODE SaveHeader(KxHostIndexV7BuildData* b, uint32_t size, uint32_t crc, uint32_t sectors,
                                uint32_t tableOffset, int init) {
  KxFileHandle* f = &b->m_file;
  /* Runs twice: first with zeros and padding to reserve the header's space, then with the real
     values over the same 28 bytes. ValidateFiles reads the words in this order, and the checksum
     is the fourth, at byte 12. */
  KX_ERROR_CODE rc = KxIndexV7Seek(f, 0, SEEK_SET, "KxHostIndexV7BuildSaveHeader");
  if (rc == KX_ERROR_SUCCESS &&
      ((rc = KxIndexV7Write32(f, KX_HOST_INDEX_V7_MAGIC)) != 0 || (rc = KxIndexV7Write32(f, size)) != 0 ||
       (rc = KxIndexV7Write32(f, b->m_count)) != 0 || (rc = KxIndexV7Write32(f, crc)) != 0 ||
       (rc = KxIndexV7Write32(f, b->m_sectorSize)) != 0 || (rc = KxIndexV7Write32(f, sectors)) != 0 ||
       (rc = KxIndexV7Write32(f, tableOffset)) != 0))
    KX_TRACE_ERROR("KxHostIndexV7BuildSaveHeader: Failed to store Host index header.");
  if (rc == KX_ERROR_SUCCESS && init) {
    uint8_t filler[KX_HOST_INDEX_V7_HEADER - 28];
    memset(filler, 0, sizeof filler);
    if ((rc = f->m_vt.m_WriteExactly(f->m_filePtr, filler, sizeof filler)) != 0)
      KX_TRACE_ERROR("KxHostIndexV7BuildSaveHeader: Failed to store padding bytes.");
  }
  return rc;
}

/* Writes two marker bytes, the item count, the offset list and the item data, filled up with
   zeros. Find computes a sector's position from its number, so each must take the same space. */
static KX_ERROR_CODE SaveSector(KxHostIndexV7BuildData* b, Sector* s) {
  /* LoadSortSave's estimate can be too low, so a full table doubles. */
  if (b->m_tableCount == b->m_estimatedIndexSize) {
    uint32_t grown = b->m_estimatedIndexSize ? b->m_estimatedIndexSize * 2 : 16;
    KxHostIndexV7FileSectorIndexHdr* t = (KxHostIndexV7FileSectorIndexHdr*)KxReallocHeapXO(
        b->m_table, b->m_estimatedIndexSize * sizeof *t, grown * sizeof *t);
    if (t == NULL) {
      KX_TRACE_ERROR("KxHostIndexV7BuildSaveSector: Failed to reallocate host index sector data.");
      return KX_ERROR_FAILED_ALLOCATION;
    }
    b->m_table = t;
    b->m_estimatedIndexSize = grown;
  }
  b->m_table[b->m_tableCount].m_lowHash = s->m_lowHash;
  b->m_table[b->m_tableCount].m_highHash = s->m_highHash;
  ++b->m_tableCount;
  uint8_t out[KX_HOST_INDEX_V7_SECTOR];
  memset(out, 0, sizeof out);
  out[0] = '1';
  out[1] = '2';
  Le16(out + 2, s->m_indexCount);
  /* Offsets count from byte 2, where Find starts reading, so they must skip the item count and the
     list. Two items of 20 bytes at 0 and 20 with a 4-byte list are stored as 6 and 26. */
  for (uint32_t i = 0; i < s->m_indexCount; ++i) Le16(out + 4 + 2 * i, s->m_index[i] + s->m_indexSize + 2);
  memcpy(out + 4 + s->m_indexSize, s->m_data, KX_HOST_INDEX_V7_SECTOR - 4 - s->m_indexSize);
  KX_ERROR_CODE rc = b->m_file.m_vt.m_WriteExactly(b->m_file.m_filePtr, out, sizeof out);
  if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxHostIndexV7BuildSaveSector: Failed to store sector.");
  memset(s, 0, sizeof *s);
  return rc;
}

/* Items must arrive in ascending hash order: the first sets the sector's low hash, the latest its
   high hash, and both of Find's binary searches rely on that order. */
static KX_ERROR_CODE Insert(KxHostIndexV7BuildData* b, Sector* s, const Item* item) {
  if (item->m_overflow) {
    KX_TRACE_ERROR("KxHostIndexV7BuildSectorInsert: Hash %u is carried by more than %u names.", item->m_hash,
                   (unsigned)KX_HOST_INDEX_V7_MAX_RECORDS);
    return KX_ERROR_FILE_FORMAT;
  }
  uint32_t size = kItemHeader + kRecord * item->m_count;
  /* Adds the new item and its 2-byte offset to what is there, plus 4 bytes for marker and count.
     If that does not fit, the item opens the next sector. */
  if (size + s->m_indexSize + 2 + s->m_size + 4 > KX_HOST_INDEX_V7_SECTOR - 1) {
    KX_ERROR_CODE rc = SaveSector(b, s);
    if (rc != KX_ERROR_SUCCESS) return rc;
  }
  if (s->m_indexCount == 0) s->m_lowHash = item->m_hash;
  s->m_highHash = item->m_hash;
  uint8_t* at = s->m_data + s->m_offset;
  Le32(at, item->m_hash);
  Le32(at + 4, item->m_count);
  for (uint32_t i = 0; i < item->m_count; ++i) {
    Le32(at + kItemHeader + kRecord * i, item->m_records[i].m_hostOffset);
    Le32(at + kItemHeader + kRecord * i + 4, item->m_records[i].m_siteOffset);
    Le32(at + kItemHeader + kRecord * i + 8, item->m_records[i].m_host);
  }
  s->m_index[s->m_indexCount++] = (uint16_t)s->m_offset;
  s->m_offset += size;
  s->m_size += size;
  s->m_indexSize += 2;
  return KX_ERROR_SUCCESS;
}

static void ItemAdd(Item* item, const Entry* e) {
  /* The surplus record is dropped, which keeps m_records within bounds, and the flag makes Insert
     fail the build instead of writing an incomplete item. */
  if (item->m_count == KX_HOST_INDEX_V7_MAX_RECORDS) {
    item->m_overflow = 1;
    return;
  }
  KxHostIndexV7Record r = {e->m_hostOffset, e->m_siteOffset, e->m_host};
  item->m_records[item->m_count++] = r;
}

/* Groups equal neighbours of the sorted pool into items. Hashes 5, 5, 9 give an item with two
   records, inserted when 9 turns up, and one for 9, inserted after the loop. */
static KX_ERROR_CODE ProcessPool(KxHostIndexV7BuildData* b, Sector* s, Item* item) {
  KxIndexedPoolHeapSort(b->m_pool, KxHostIndexV7BuildCompareFunc);
  uint32_t n = KxIndexedPoolIndexSize(b->m_pool);
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  for (uint32_t i = 0; i < n && rc == KX_ERROR_SUCCESS; ++i) {
    const Entry* e = (const Entry*)KxIndexedPoolAt(b->m_pool, i);
    /* The finished item must go out before the next line clears it for the new hash. */
    if (i > 0 && e->m_hash != item->m_hash) rc = Insert(b, s, item);
    if (i == 0 || e->m_hash != item->m_hash) memset(item, 0, sizeof *item), item->m_hash = e->m_hash;
    ItemAdd(item, e);
  }
  if (rc == KX_ERROR_SUCCESS && n > 0) rc = Insert(b, s, item);
  if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxHostIndexV7ProcessPool: Failed to save Host index file sector.");
  return rc;
}

typedef struct Run {
  KxFileHandle m_file;
  uint8_t m_empty;
  uint32_t m_entryCount;
  Entry m_item;
} Run;

/* Loads the run's next entry into m_item. For a run of one entry the first call leaves
   m_entryCount at 0 and the second sets m_empty; a run without entries is empty at once. */
static KX_ERROR_CODE Advance(Run* r) {
  if (r->m_entryCount == 0) {
    r->m_empty = 1;
    return KX_ERROR_SUCCESS;
  }
  uint32_t count = 0;
  KxFileHandle* f = &r->m_file;
  if (KxIndexV7Read32(f, &r->m_item.m_hash) != 0 || KxIndexV7Read32(f, &count) != 0 || count != 1 ||
      KxIndexV7Read32(f, &r->m_item.m_hostOffset) != 0 || KxIndexV7Read32(f, &r->m_item.m_siteOffset) != 0 ||
      KxIndexV7Read32(f, &r->m_item.m_host) != 0) {
    KX_TRACE_ERROR("KxHostIndexV7BuildProcessTempFiles: Failed to read host index entry.");
    return KX_ERROR_READ_FILE;
  }
  --r->m_entryCount;
  return KX_ERROR_SUCCESS;
}

/* k-way merge of the sorted runs; equal hashes join one item, run by run. */
static KX_ERROR_CODE ProcessTempFiles(KxHostIndexV7BuildData* b, Sector* s, Item* item) {
  uint32_t k = b->m_tempFileCount;
  Run* runs = (Run*)KxCallocHeapO(k ? k : 1, sizeof(Run));
  if (runs == NULL) {
    KX_TRACE_ERROR("KxHostIndexV7BuildProcessTempFiles: Failed to allocate space for temp files data.");
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  char temp[KX_INDEX_FILE_NAME_SIZE];
  for (uint32_t i = 0; i < k; ++i) {
    KX_ERROR_CODE open = KxHostIndexV7OpenFile(b->m_data, &runs[i].m_file, temp, i, "rb", NULL);
    if (open != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxHostIndexV7BuildProcessTempFiles: Failed to open host index temp file");
      /* The loop goes on after a failure so that every handle is set up before the cleanup
         destroys all k of them. */
      runs[i].m_empty = 1;
      if (rc == KX_ERROR_SUCCESS) rc = open;
      continue;
    }
    if (rc == KX_ERROR_SUCCESS && KxIndexV7Read32(&runs[i].m_file, &runs[i].m_entryCount) != 0) {
      KX_TRACE_ERROR("KxHostIndexV7BuildProcessTempFiles: Failed to read number of host array entries.");
      rc = KX_ERROR_READ_FILE;
    }
    if (rc == KX_ERROR_SUCCESS) rc = Advance(&runs[i]);
  }
  while (rc == KX_ERROR_SUCCESS) {
    /* The strict comparison picks the lowest-numbered run among equals. Runs of 5, 9 and 5, 5, 7
       yield an item for 5 with three records, then 7, then 9. */
    int best = -1;
    for (uint32_t i = 0; i < k; ++i)
      if (!runs[i].m_empty && (best < 0 || runs[i].m_item.m_hash < runs[best].m_item.m_hash)) best = (int)i;
    if (best < 0) break;
    memset(item, 0, sizeof *item);
    item->m_hash = runs[best].m_item.m_hash;
    ItemAdd(item, &runs[best].m_item);
    rc = Advance(&runs[best]);
    /* Draining this hash from every run makes the next item's hash larger, as Insert requires. */
    for (uint32_t i = 0; i < k && rc == KX_ERROR_SUCCESS; ++i)
      while (rc == KX_ERROR_SUCCESS && !runs[i].m_empty && runs[i].m_item.m_hash == item->m_hash) {
        ItemAdd(item, &runs[i].m_item);
        rc = Advance(&runs[i]);
      }
    if (rc == KX_ERROR_SUCCESS && (rc = Insert(b, s, item)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("KxHostIndexV7BuildProcessTempFiles: Failed to save Host index file sector.");
  }
  for (uint32_t i = 0; i < k; ++i) KxFileHandleDestroy(&runs[i].m_file);
  KxFreeHeapO(runs);
  RemoveRuns(b);
  return rc;
}

/* Turns the gathered entries into the finished index. After a first failure the remaining writing
   steps are skipped, and control falls through to the common release at the end. StopBuild must
   run before, since it moves the last entries of a spilled build into a run. */
KX_ERROR_CODE KxHostIndexV7LoadSortSave(KxHostIndexV7BuildData* b) {
  char name[KX_INDEX_FILE_NAME_SIZE];
  KX_ERROR_CODE rc = Name(b->m_data, name);
  Sector* s = (Sector*)KxCallocHeapO(1, sizeof(Sector));
  Item* item = (Item*)KxCallocHeapO(1, sizeof(Item));
  if (s == NULL || item == NULL) rc = KX_ERROR_FAILED_ALLOCATION;
  if (rc == KX_ERROR_SUCCESS) {
    /* Opened for reading as well, because the checksum is read back below. */
    rc = KxHostIndexV7OpenFile(b->m_data, &b->m_file, NULL, 0, "w+b", NULL);
    /* Set even if the open failed, since the handle has to be destroyed either way. */
    b->m_open = 1;
    if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxHostIndexV7LoadSortSave: Failed to create Host index file.");
  }
  if (rc == KX_ERROR_SUCCESS) {
    b->m_estimatedIndexSize = 0;
    /* A guess at the number of sectors, widened to 64 bits before multiplying: 1000000 entries
       give 4750 + 1 slots. */
    uint32_t estimate = (uint32_t)((uint64_t)b->m_count * 19 / 4000 + 1);
    b->m_table = (KxHostIndexV7FileSectorIndexHdr*)KxMallocHeapO(estimate * sizeof(KxHostIndexV7FileSectorIndexHdr));
    if (b->m_table == NULL) rc = KX_ERROR_FAILED_ALLOCATION;
    else b->m_estimatedIndexSize = estimate;
  }
  if (rc == KX_ERROR_SUCCESS && (rc = SaveHeader(b, 0, 0, 0, 0, 1)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxHostIndexV7LoadSortSave: Failed to pre-save Host index file header.");
  if (rc == KX_ERROR_SUCCESS) rc = b->m_flushed ? ProcessTempFiles(b, s, item) : ProcessPool(b, s, item);
  /* Insert writes a sector when the next item does not fit, so the last one is still pending here. */
  if (rc == KX_ERROR_SUCCESS && s->m_indexCount > 0) rc = SaveSector(b, s);
  uint32_t tableOffset = 0, size = 0;
  if (rc == KX_ERROR_SUCCESS) rc = KxIndexV7Tell(&b->m_file, &tableOffset);
  for (uint32_t i = 0; rc == KX_ERROR_SUCCESS && i < b->m_tableCount; ++i)
    if ((rc = KxIndexV7Write32(&b->m_file, b->m_table[i].m_lowHash)) != 0 ||
        (rc = KxIndexV7Write32(&b->m_file, b->m_table[i].m_highHash)) != 0)
      KX_TRACE_ERROR("KxHostIndexV7LoadSortSave: Failed to store sector index entry.");
  if (rc == KX_ERROR_SUCCESS && (rc = KxIndexV7Tell(&b->m_file, &size)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxHostIndexV7LoadSortSave: Failed to get file position.");
  if (rc == KX_ERROR_SUCCESS &&
      (rc = SaveHeader(b, KxFileHandleAdjustSize(&b->m_file, size), 0, b->m_tableCount, tableOffset, 0)) != 0)
    KX_TRACE_ERROR("KxHostIndexV7LoadSortSave: Failed to save Host index file header.");
  /* Comes after the final header, as a later SaveHeader with 0 would overwrite the checksum word. */
  if (rc == KX_ERROR_SUCCESS) rc = KxIndexV7WriteCrc(&b->m_file, name, kCrcFrom, 12, "KxHostIndexV7LoadSortSave");
  KxHostIndexV7* index = (KxHostIndexV7*)b->m_data->m_hostIndex;
  /* Sets what ValidateFiles would have read from the header, so Load can follow a build directly. */
  if (rc == KX_ERROR_SUCCESS && index != NULL) {
    index->m_numberOfSectors = b->m_tableCount;
    index->m_sectorSize = b->m_sectorSize;
    index->m_hostCount = b->m_count;
    index->m_sectorIndexOffset = tableOffset;
    /* Pages of this file are cached under its checksum: take the new one. */
    uint32_t crc = 0;
    if (KxIndexV7Seek(&b->m_file, 12, SEEK_SET, "KxHostIndexV7LoadSortSave") == 0 &&
        KxIndexV7Read32(&b->m_file, &crc) == 0)
      b->m_data->m_hostIndexChecksum = crc;
  }
  if (b->m_open) KxFileHandleDestroy(&b->m_file);
  b->m_open = 0;
  KxIndexedPoolDestroy(b->m_pool);
  b->m_pool = NULL;
  KxFreeHeapO(b->m_table);
  b->m_table = NULL;
  KxFreeHeapO(s);
  KxFreeHeapO(item);
  if (rc != KX_ERROR_SUCCESS && b->m_flushed) RemoveRuns(b);
  return rc;
}

/* ---- reuse and lookup ---- */

KX_ERROR_CODE KxHostIndexV7ValidateFiles(KxDatabaseData* data, uint8_t* reuseIndexes) {
  /* Lowers reuseIndexes to 0 when the file cannot be used and never raises it, so the caller sets
     it beforehand. A missing or truncated file, or one with a wrong magic number, means a rebuild
     and counts as success; other open errors are returned. */
  KxHostIndexV7* index = (KxHostIndexV7*)data->m_hostIndex;
  KxFileHandle f;
  uint8_t exists = 0;
  KX_ERROR_CODE rc = KxHostIndexV7OpenFile(data, &f, NULL, 0, "rb", &exists);
  uint32_t size = 0, hosts = 0, crc = 0, sectorSize = 0, sectors = 0, table = 0;
  int usable = 0;
  if (rc == KX_ERROR_DB_MAGIC_NUMBER || (rc == KX_ERROR_SUCCESS && !exists)) {
    *reuseIndexes = 0;
    rc = KX_ERROR_SUCCESS;
  } else if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxHostIndexV7ValidateFiles: Failed to open Host index file.");
  } else if ((rc = KxIndexV7Read32(&f, &size)) != 0 || (rc = KxIndexV7Read32(&f, &hosts)) != 0 ||
             (rc = KxIndexV7Read32(&f, &crc)) != 0 || (rc = KxIndexV7Read32(&f, &sectorSize)) != 0 ||
             (rc = KxIndexV7Read32(&f, &sectors)) != 0 || (rc = KxIndexV7Read32(&f, &table)) != 0) {
    KX_TRACE_ERROR("KxHostIndexV7ValidateFiles: Failed to load Host index file header.");
    *reuseIndexes = 0; /* cut short: rebuild */
    rc = KX_ERROR_SUCCESS;
  } else {
    if (index != NULL) {
      index->m_hostCount = hosts;
      index->m_sectorSize = sectorSize;
      index->m_numberOfSectors = sectors;
      index->m_sectorIndexOffset = table;
    }
    rc = KxIndexV7Check(&f, size, crc, kCrcFrom, &usable, "KxHostIndexV7ValidateFiles");
    if (rc == KX_ERROR_SUCCESS) {
      data->m_hostIndexChecksum = crc;
      /* Load and Find work with the compiled-in sector size, so a file made with another one has
         to be rebuilt. */
      if (!usable || sectorSize != KX_HOST_INDEX_V7_SECTOR) *reuseIndexes = 0;
    }
  }
  KxFileHandleDestroy(&f);
  return rc;
}

/* Needs the sector count and table offset that ValidateFiles or LoadSortSave has put into the
   index. It frees the former table first, so it can run again after a rebuild. */
KX_ERROR_CODE KxHostIndexV7Load(KxDatabaseData* data) {
  KxHostIndexV7* index = (KxHostIndexV7*)data->m_hostIndex;
  if (index == NULL) return KX_ERROR_NULL_POINTER;
  KxFreeO(index->m_sectorIndex);
  index->m_sectorIndex = NULL;
  KxFileHandle f;
  KX_ERROR_CODE rc = KxHostIndexV7OpenFile(data, &f, NULL, 0, "rb", NULL);
  if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxHostIndexV7Load: Failed to open Host index file.");
  uint32_t length = 0;
  if (rc == KX_ERROR_SUCCESS) rc = KxFileHandleGetFileLength(&f, &length);
  /* The test below compares the offset with the length first, so the subtraction cannot wrap, and
     takes products in 64 bits because the count comes from the file. A table entry is two 32-bit
     words, hence 8 bytes. */
  uint32_t n = index->m_numberOfSectors;
  /* The table must lie in the file, and so must the sectors it describes. */
  if (rc == KX_ERROR_SUCCESS &&
      (index->m_sectorIndexOffset > length || (uint64_t)n * 8 > length - index->m_sectorIndexOffset ||
       (uint64_t)n * KX_HOST_INDEX_V7_SECTOR + KX_HOST_INDEX_V7_HEADER > index->m_sectorIndexOffset))
    rc = KX_ERROR_FILE_FORMAT;
  if (rc == KX_ERROR_SUCCESS) rc = KxIndexV7Seek(&f, index->m_sectorIndexOffset, SEEK_SET, "KxHostIndexV7Load");
  if (rc == KX_ERROR_SUCCESS && n > 0 &&
      (index->m_sectorIndex = (KxHostIndexV7FileSectorIndexHdr*)KxMallocO((size_t)n * 8)) == NULL) {
    KX_TRACE_ERROR("KxHostIndexV7Load: Failed to allocate memory for Host file sector index.");
    rc = KX_ERROR_FAILED_ALLOCATION;
  }
  for (uint32_t i = 0; rc == KX_ERROR_SUCCESS && i < n; ++i)
    if ((rc = KxIndexV7Read32(&f, &index->m_sectorIndex[i].m_lowHash)) != 0 ||
        (rc = KxIndexV7Read32(&f, &index->m_sectorIndex[i].m_highHash)) != 0)
      KX_TRACE_ERROR("KxHostIndexV7Load: Failed to read Host index index entry.");
  index->m_hostStartOffset = KX_HOST_INDEX_V7_HEADER;
  KxFileHandleDestroy(&f);
  if (rc != KX_ERROR_SUCCESS) {
    KxFreeO(index->m_sectorIndex);
    index->m_sectorIndex = NULL;
    /* With no sectors, Find returns before it asks for a page. */
    index->m_numberOfSectors = 0;
  }
  return rc;
}

/* Points *item into the page held by control; it is not a copy and lasts no longer than that
   page's contents. An absent name gives KX_ERROR_SUCCESS with *item null. The match is by hash
   alone, so names that share a hash share an item and the caller has to compare them. */
KX_ERROR_CODE KxHostIndexV7Find(void* index, KxFileBufferCB* control, const KxHostIndexV7HashArrayItem** item,
                                const char* hostname, uint16_t hostnameLength) {
  if (item != NULL) *item = NULL;
  KxHostIndexV7* x = (KxHostIndexV7*)index;
  if (x == NULL || item == NULL || hostname == NULL) return KX_ERROR_SUCCESS;
  uint32_t hash = KxStringHash(hostname, hostnameLength);
  uint32_t sector = KxBinarySearchEx(&hash, x->m_sectorIndex, x->m_numberOfSectors,
                                     sizeof(KxHostIndexV7FileSectorIndexHdr), SectorCompare);
  if (sector >= x->m_numberOfSectors) return KX_ERROR_SUCCESS;
  if (control == NULL || (control->m_buffer != NULL ? control->m_manager == NULL
                                                    : KxFileBufferCBRegister(control) == NULL)) {
    KX_TRACE_ERROR("KxHostIndexV7Find: Failed to obtain host index buffer manager");
    return KX_ERROR_NO_HOST_INDEX_BUFFER_MANAGER;
  }
  uint32_t start = x->m_hostStartOffset + sector * KX_HOST_INDEX_V7_SECTOR;
  const uint8_t* p = KxFileBufferManagerGetBufferData(control, start + 2);
  /* The whole sector must lie in the page handed out. */
  if (p == NULL || !KxFileBufferContainsOffset(control->m_buffer, start + KX_HOST_INDEX_V7_SECTOR - 1)) {
    KX_TRACE_ERROR("KxHostIndexV7Find: Failed to obtain host index file data.");
    return KX_ERROR_HOST_INDEX_BUFFER;
  }
  const uint32_t room = KX_HOST_INDEX_V7_SECTOR - 2; /* bytes from p to the sector's end */
  uint32_t n = GetLe16(p);
  if (n == 0 || 2 + 2 * n > room) return KX_ERROR_SUCCESS;
  /* Signed, because high becomes -1 when the hash is below that of the first item. */
  int32_t low = 0, high = (int32_t)n - 1;
  while (low <= high) {
    int32_t middle = (low + high) / 2;
    uint32_t at = GetLe16(p + 2 + 2 * middle);
    if (at + kItemHeader > room) return KX_ERROR_SUCCESS; /* a damaged sector finds nothing */
    const uint8_t* it = p + at;
    uint32_t h = GetLe32(it);
    if (h == hash) {
      /* The record count comes from the file, so the product is taken in 64 bits: 1073741824
         records times 12 would wrap to 0 in 32 bits and pass the test. */
      if ((uint64_t)at + kItemHeader + (uint64_t)kRecord * GetLe32(it + 4) > room) return KX_ERROR_SUCCESS;
      *item = (const KxHostIndexV7HashArrayItem*)it;
      return KX_ERROR_SUCCESS;
    }
    if (hash >= h)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return KX_ERROR_SUCCESS;
}

/* Deletes the finished index; RemoveRuns deals with the run files. */
KX_ERROR_CODE KxHostIndexV7RemoveIndexFiles(KxDatabaseData* data) {
  char name[KX_INDEX_FILE_NAME_SIZE];
  KX_ERROR_CODE rc = Name(data, name);
  return rc == KX_ERROR_SUCCESS ? KxIndexV7Remove(name, "KxHostIndexV7RemoveIndexFiles") : rc;
}
