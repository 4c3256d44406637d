/*
 * Maps IP addresses and ranges to site offsets, with IPv4 and IPv6 in separate files and separate
 * in-memory families. A build runs StartBuild, then ProcessHost and FinishHost for a site, then
 * StopBuild, then LoadSortSave, which sorts the entries and deals them into bins fit for binary
 * search. Entries wait in pools; when these grow too large, both families are spilled to their
 * files and read back before sorting. LoadSortSave, or ValidateFiles for existing files, leaves
 * the bin counts in the index, where Load needs them; Load must finish before Find.
 */
#include "KxIPIndexV7.h"

#include <stdio.h>
#include <string.h>

#include "KxFilePointer.h"
#include "KxIndexBuilder.h"
#include "KxIndexV7Files.h"
#include "KxMemory.h"
#include "KxTrace.h"
#include "KxUtilities.h"

/* The header is four 32-bit fields: magic, size, CRC and bin count. The CRC starts at byte 12, so
   it covers the bin count and the bins but not the three fields before them. */
enum { kPoolChunk = 0x100000, kPoolChunks = 1024, kHeaderSize = 16, kCrcFrom = 12 };

typedef struct BuildEntry {
  KxIPIndexV7Entry m_entry;
  struct BuildEntry* m_nextInBin;
} BuildEntry;

typedef struct Bin {
  uint32_t m_count;
  BuildEntry* m_firstEntry;
  BuildEntry* m_lastEntry;
} Bin;

static const char* Tag(int v6) { return v6 ? "IP6" : "IP4"; }

/* Element 0 is the high half and decides first. An IPv4 address sits in element 1 with element 0
   zero, so both families share this order. */
static int Compare128(const uint64_t a[2], const uint64_t b[2]) {
  if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
  if (a[1] != b[1]) return a[1] < b[1] ? -1 : 1;
  return 0;
}

/* Sorts by end ascending and, for equal ends, by start descending, so a range comes after those
   nested in it: 10-20 follows both 15-15 and 18-20. BuildSave depends on this order. */
int KxIPIndexV7BuildCompareFunc(const void* left, const void* right) {
  const KxIPIndexV7Entry* a = (const KxIPIndexV7Entry*)left;
  const KxIPIndexV7Entry* b = (const KxIPIndexV7Entry*)right;
  int c = Compare128(a->m_endIP, b->m_endIP);
  if (c != 0) return c;
  c = Compare128(a->m_startIP, b->m_startIP);
  return c > 0 ? -1 : c < 0 ? 1 : -1; /* identical ranges: either order */
}

/* Both ends of a range are inclusive. Within a bin starts and ends both rise, so a key below an
   entry's start can match only to its left and one above its end only to its right, even where
   neighbours overlap. */
static int CompareFind(const void* key, const void* element) {
  const uint64_t* k = (const uint64_t*)key;
  const KxIPIndexV7Entry* e = (const KxIPIndexV7Entry*)element;
  if (Compare128(k, e->m_startIP) < 0) return -1;
  if (Compare128(k, e->m_endIP) > 0) return 1;
  return 0;
}

void* KxIPIndexV7Init(KxDatabaseData* data) {
  (void)data;
  return KxCallocO(1, sizeof(KxIPIndexV7));
}

/* Leaves m_numberOfBins as it was, so a caller that keeps the family must reset it. The null check
   covers a family whose bin count is known before its bins are loaded. */
static void FreeFamily(KxIPIndexV7Family* f) {
  for (uint32_t i = 0; f->m_bins != NULL && i < f->m_numberOfBins; ++i) KxFreeO(f->m_bins[i]);
  KxFreeO(f->m_bins);
  KxFreeO(f->m_binSizes);
  f->m_bins = NULL;
  f->m_binSizes = NULL;
}

void KxIPIndexV7Destroy(void* index) {
  KxIPIndexV7* x = (KxIPIndexV7*)index;
  if (x == NULL) return;
  FreeFamily(&x->m_ipv4);
  FreeFamily(&x->m_ipv6);
  KxFreeO(x);
}

/* A miss and null arguments also return success; an offset of 0 is the sign that nothing matched. */
KX_ERROR_CODE KxIPIndexV7Find(void* index, uint32_t* offset, const KxCEIPAddress* address) {
  if (offset != NULL) *offset = 0;
  KxIPIndexV7* x = (KxIPIndexV7*)index;
  if (x == NULL || address == NULL || offset == NULL) return KX_ERROR_SUCCESS;
  uint64_t key[2];
  const KxIPIndexV7Family* f;
  /* An ipSize of 1 selects IPv4; other values are read as four 32-bit words, most significant
     first. The words 0x20010DB8, 0, 0, 1 give the key halves 0x20010DB800000000 and 1. */
  if (address->ipSize == 1) {
    key[0] = 0;
    key[1] = address->ipAddress.u6_addr32[0];
    f = &x->m_ipv4;
  } else {
    const uint32_t* w = address->ipAddress.u6_addr32;
    key[0] = (uint64_t)w[0] << 32 | w[1];
    key[1] = (uint64_t)w[2] << 32 | w[3];
    f = &x->m_ipv6;
  }
  /* Bin order matters: BuildSave puts a range in a later bin than any range nested in it, so the
     first hit has no narrower match inside it. With 15-15 in bin 0 and 10-20 in bin 1, address 15
     stops at bin 0 while 12 goes on to bin 1. */
  for (uint32_t b = 0; b < f->m_numberOfBins; ++b) {
    const KxIPIndexV7Entry* e = (const KxIPIndexV7Entry*)KxBinarySearch(key, f->m_bins[b], f->m_binSizes[b],
                                                                         sizeof(KxIPIndexV7Entry), CompareFind);
    if (e != NULL) {
      *offset = e->m_siteOffset;
      break;
    }
  }
  return KX_ERROR_SUCCESS;
}

static KX_ERROR_CODE Name(KxDatabaseData* data, int v6, char* name) {
  KxIndexBuilderFileNames names;
  memset(&names, 0, sizeof names);
  if (v6)
    names.m_ipv6Index = name;
  else
    names.m_ipv4Index = name;
  return KxIndexBuilderGetFileNames(data, &names);
}

KX_ERROR_CODE KxIPIndexV7OpenFile(KxDatabaseData* data, KxFileHandle* file, int type, const char* mode,
                                  uint8_t* exists) {
  char name[KX_INDEX_FILE_NAME_SIZE];
  int v6 = type == 1;
  KX_ERROR_CODE rc = Name(data, v6, name);
  if (rc == KX_ERROR_SUCCESS)
    rc = KxIndexBuilderOpenFile(file, name, mode, 0, v6 ? KX_IP6_INDEX_V7_MAGIC : KX_IP4_INDEX_V7_MAGIC, exists,
                                NULL);
  /* A wrong magic number is left untraced because FamilyValidate takes it as a reason to rebuild,
     not as a failure. */
  if (rc != KX_ERROR_SUCCESS && rc != KX_ERROR_DB_MAGIC_NUMBER)
    KX_TRACE_ERROR("KxIPIndexV7OpenFile: Failed to open IP index file %s.", name);
  return rc;
}

/* ---- entries on disk ---- */

static KX_ERROR_CODE SaveEntry(KxFileHandle* f, int v6, const KxIPIndexV7Entry* e) {
  KX_ERROR_CODE rc;
  if (v6) {
    if ((rc = f->m_vt.m_WriteUInt64(f->m_filePtr, e->m_startIP[0])) != 0 ||
        (rc = f->m_vt.m_WriteUInt64(f->m_filePtr, e->m_startIP[1])) != 0 ||
        (rc = f->m_vt.m_WriteUInt64(f->m_filePtr, e->m_endIP[0])) != 0 ||
        (rc = f->m_vt.m_WriteUInt64(f->m_filePtr, e->m_endIP[1])) != 0 ||
        (rc = KxIndexV7Write32(f, e->m_siteOffset)) != 0) {
      KX_TRACE_ERROR("KxIP6IndexV7SaveEntry: Failed to save IP index entry.");
      return rc;
    }
    return KX_ERROR_SUCCESS;
  }
  /* An IPv4 entry takes 12 bytes on disk, low words only; the IPv6 form above takes 36. FamilyLoad
     checks bin counts against these sizes, so they must change together. */
  if ((rc = KxIndexV7Write32(f, (uint32_t)e->m_startIP[1])) != 0 ||
      (rc = KxIndexV7Write32(f, (uint32_t)e->m_endIP[1])) != 0 || (rc = KxIndexV7Write32(f, e->m_siteOffset)) != 0) {
    KX_TRACE_ERROR("KxIP4IndexV7SaveEntry: Failed to save IP index entry.");
    return rc;
  }
  return KX_ERROR_SUCCESS;
}

static KX_ERROR_CODE LoadEntry(KxFileHandle* f, int v6, KxIPIndexV7Entry* e) {
  /* Clearing the entry gives IPv4 ranges the zero high halves that lookup keys also have. */
  memset(e, 0, sizeof *e);
  KX_ERROR_CODE rc;
  if (v6) {
    if ((rc = f->m_vt.m_ReadUInt64(f->m_filePtr, &e->m_startIP[0])) != 0 ||
        (rc = f->m_vt.m_ReadUInt64(f->m_filePtr, &e->m_startIP[1])) != 0 ||
        (rc = f->m_vt.m_ReadUInt64(f->m_filePtr, &e->m_endIP[0])) != 0 ||
        (rc = f->m_vt.m_ReadUInt64(f->m_filePtr, &e->m_endIP[1])) != 0 ||
        (rc = KxIndexV7Read32(f, &e->m_siteOffset)) != 0) {
      KX_TRACE_ERROR("KxIP6IndexV7LoadEntry: Failed to load IP index entry.");
      return rc != 0 ? rc : KX_ERROR_READ_FILE;
    }
    return KX_ERROR_SUCCESS;
  }
  uint32_t start = 0, end = 0;
  if ((rc = KxIndexV7Read32(f, &start)) != 0 || (rc = KxIndexV7Read32(f, &end)) != 0 ||
      (rc = KxIndexV7Read32(f, &e->m_siteOffset)) != 0) {
    KX_TRACE_ERROR("KxIP4IndexV7LoadEntry: Failed to load IP index entry.");
    return rc;
  }
  e->m_startIP[1] = start;
  e->m_endIP[1] = end;
  return KX_ERROR_SUCCESS;
}

/* ---- build ---- */

static KX_ERROR_CODE NewPool(KxIPIndexV7FamilyBuild* f, int v6, const char* op) {
  f->m_pool = KxIndexedPoolInit(kPoolChunk, kPoolChunks);
  if (f->m_pool == NULL) {
    KX_TRACE_ERROR("%s: Failed to allocate memory pool to load %s addresses.", op, Tag(v6));
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  return KX_ERROR_SUCCESS;
}

static void DropPool(KxIPIndexV7FamilyBuild* f) {
  KxIndexedPoolDestroy(f->m_pool);
  f->m_pool = NULL;
}

static void CloseFile(KxIPIndexV7FamilyBuild* f) {
  if (f->m_open) KxFileHandleDestroy(&f->m_file);
  f->m_open = 0;
}

KX_ERROR_CODE KxIPIndexV7StartBuild(KxIPIndexV7BuildData* build, KxDatabaseData* data) {
  memset(build, 0, sizeof *build);
  build->m_data = data;
  for (int v6 = 0; v6 < 2; ++v6) {
    KxIPIndexV7FamilyBuild* f = v6 ? &build->m_ipv6 : &build->m_ipv4;
    KX_ERROR_CODE rc = KxIPIndexV7OpenFile(data, &f->m_file, v6, "w+b", NULL);
    /* Set even if the open failed, so that StopBuild still destroys the handle; a family not
       reached yet keeps 0 and is skipped. */
    f->m_open = 1;
    if (rc != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxIPIndexV7StartBuild: Failed to open %s index file.", Tag(v6));
      KxIPIndexV7StopBuild(build, 1);
      return rc;
    }
    if ((rc = NewPool(f, v6, "KxIPIndexV7StartBuild")) != KX_ERROR_SUCCESS) {
      KxIPIndexV7StopBuild(build, 1);
      return rc;
    }
  }
  return KX_ERROR_SUCCESS;
}

static KX_ERROR_CODE Add(KxIPIndexV7FamilyBuild* f, const KxIPIndexV7Entry* e, int v6) {
  BuildEntry* b = (BuildEntry*)KxIndexedPoolAlloc(f->m_pool, sizeof(BuildEntry), NULL);
  if (b == NULL) {
    KX_TRACE_ERROR("KxIPIndexV7ProcessHost: Failed to allocate memory for %s adrress entry.", Tag(v6));
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  b->m_entry = *e;
  b->m_nextInBin = NULL;
  /* Counts entries over the whole build, while the pool size restarts after a spill;
     FamilyLoadSortSave reads back this many, as the spilled data carries no count. */
  ++f->m_count;
  return KX_ERROR_SUCCESS;
}

/* Reads IPv4 addresses, IPv6 addresses and IPv4 ranges, each list led by its count. The pointer
   moves forward through them, so the loops must keep this order. Site offsets stay 0 until
   FinishHost fills them in. */
KX_ERROR_CODE KxIPIndexV7ProcessHost(KxIPIndexV7BuildData* build, KxFilePointer* p) {
  /* The marker is the pool index where the site's entries begin. With 7 entries already pooled it
     becomes 7, and if 2 are then added FinishHost stamps entries 7 and 8. */
  if (build->m_ipv4.m_marker == 0) build->m_ipv4.m_marker = KxIndexedPoolIndexSize(build->m_ipv4.m_pool);
  if (build->m_ipv6.m_marker == 0) build->m_ipv6.m_marker = KxIndexedPoolIndexSize(build->m_ipv6.m_pool);
  KxIPIndexV7Entry e;
  uint32_t n = 0;
  KX_ERROR_CODE rc;
  if (KxFilePointerReadExtValue(p, &n) != 0) {
    KX_TRACE_ERROR("KxIPIndexV7ProcessHost: Failed to read IPv4 address count.");
    return KX_ERROR_DB_POINTER_READ;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t a = 0;
    if (KxFilePointerReadULong(p, &a) != 0) {
      KX_TRACE_ERROR("KxIPIndexV7ProcessHost: Failed to IPv4 address.");
      return KX_ERROR_DB_POINTER_READ;
    }
    memset(&e, 0, sizeof e);
    e.m_startIP[1] = e.m_endIP[1] = a;
    if ((rc = Add(&build->m_ipv4, &e, 0)) != KX_ERROR_SUCCESS) return rc;
  }
  if (KxFilePointerReadExtValue(p, &n) != 0) {
    KX_TRACE_ERROR("KxIPIndexV7ProcessHost: Failed to read IPv6 address count.");
    return KX_ERROR_DB_POINTER_READ;
  }
  for (uint32_t i = 0; i < n; ++i) {
    memset(&e, 0, sizeof e);
    if (KxFilePointerReadUInt64(p, &e.m_startIP[0]) != 0 || KxFilePointerReadUInt64(p, &e.m_startIP[1]) != 0) {
      KX_TRACE_ERROR("KxIPIndexV7ProcessHost: Failed to IPv6 address[0].");
      return KX_ERROR_DB_POINTER_READ;
    }
    e.m_endIP[0] = e.m_startIP[0];
    e.m_endIP[1] = e.m_startIP[1];
    if ((rc = Add(&build->m_ipv6, &e, 1)) != KX_ERROR_SUCCESS) return rc;
  }
  if (KxFilePointerReadExtValue(p, &n) != 0) {
    KX_TRACE_ERROR("KxIPIndexV7ProcessHost: Failed to read IPv4 ranges address count.");
    return KX_ERROR_DB_POINTER_READ;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t s = 0, t = 0;
    if (KxFilePointerReadULong(p, &s) != 0 || KxFilePointerReadULong(p, &t) != 0) {
      KX_TRACE_ERROR("KxIPIndexV7ProcessHost: Failed to IPv4 address count.");
      return KX_ERROR_DB_POINTER_READ;
    }
    memset(&e, 0, sizeof e);
    e.m_startIP[1] = s;
    e.m_endIP[1] = t;
    if ((rc = Add(&build->m_ipv4, &e, 0)) != KX_ERROR_SUCCESS) return rc;
  }
  return KX_ERROR_SUCCESS;
}

static KX_ERROR_CODE SavePool(KxIPIndexV7BuildData* build) {
  for (int v6 = 0; v6 < 2; ++v6) {
    KxIPIndexV7FamilyBuild* f = v6 ? &build->m_ipv6 : &build->m_ipv4;
    uint32_t n = KxIndexedPoolIndexSize(f->m_pool);
    for (uint32_t i = 0; i < n; ++i) {
      KX_ERROR_CODE rc = SaveEntry(&f->m_file, v6, &((BuildEntry*)KxIndexedPoolAt(f->m_pool, i))->m_entry);
      if (rc != KX_ERROR_SUCCESS) {
        KX_TRACE_ERROR("KxIPIndexV7SavePool: Failed to save %s address index entry.", Tag(v6));
        return rc;
      }
    }
  }
  return KX_ERROR_SUCCESS;
}

/* Stamps the entries from the marker on with their site offset, and only then considers a spill,
   since SavePool writes the offsets out. A ProcessHost call must come first: with the marker still
   at 0 the loop would restamp the whole pool. */
KX_ERROR_CODE KxIPIndexV7FinishHost(KxIPIndexV7BuildData* build, uint32_t siteOffset) {
  for (int v6 = 0; v6 < 2; ++v6) {
    KxIPIndexV7FamilyBuild* f = v6 ? &build->m_ipv6 : &build->m_ipv4;
    uint32_t n = KxIndexedPoolIndexSize(f->m_pool);
    for (uint32_t i = f->m_marker; i < n; ++i) ((BuildEntry*)KxIndexedPoolAt(f->m_pool, i))->m_entry.m_siteOffset = siteOffset;
    f->m_marker = 0;
  }
  int fromTest = 0;
  uint64_t budget = KxIndexV7MemoryBudget(&fromTest);
  uint64_t v4 = KxIndexedPoolIndexSize(build->m_ipv4.m_pool), v6 = KxIndexedPoolIndexSize(build->m_ipv6.m_pool);
  /* Spills once the estimate, 24 bytes per IPv4 and 48 per IPv6 entry, passes a tenth of the
     budget. The second form counts whole MiB, as n * 24 >> 20 equals n * 3 >> 17: a 1 GiB budget
     gives a limit of 102, first passed by 4,500,139 IPv4 entries alone. With fromTest set bytes
     are compared, so a budget of 1000 spills at 5 IPv4 entries (120 > 100). */
  int spill = fromTest ? v4 * 24 + v6 * 48 > budget / 10
                       : ((v4 * 3) >> 17) + ((v6 * 3) >> 16) > (budget >> 20) / 10;
  if (!spill) return KX_ERROR_SUCCESS;
  KX_ERROR_CODE rc = SavePool(build);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxIPIndexV7FinishHost: Failed to save IP address index.");
    return rc;
  }
  for (int v = 0; v < 2; ++v) {
    KxIPIndexV7FamilyBuild* f = v ? &build->m_ipv6 : &build->m_ipv4;
    DropPool(f);
    if ((rc = NewPool(f, v, "KxIPIndexV7FinishHost")) != KX_ERROR_SUCCESS) return rc;
  }
  /* One flag serves both families: from now on StopBuild writes out what is left in the pools and
     LoadSortSave reads both files back. */
  build->m_flushed = 1;
  return KX_ERROR_SUCCESS;
}

/* After an error the pools are dropped; after a spill the rest is appended to the files first.
   Otherwise the pools are kept, because LoadSortSave sorts them directly. The files are closed in
   all cases, which LoadSortSave needs because it reuses the handles. */
void KxIPIndexV7StopBuild(KxIPIndexV7BuildData* build, int error) {
  if (!error && build->m_flushed) {
    if (SavePool(build) != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxIPIndexV7StopBuild: Failed to save IP address index.");
    DropPool(&build->m_ipv4);
    DropPool(&build->m_ipv6);
  } else if (error) {
    DropPool(&build->m_ipv4);
    DropPool(&build->m_ipv6);
  }
  CloseFile(&build->m_ipv4);
  CloseFile(&build->m_ipv6);
}

static KX_ERROR_CODE WriteHeader(KxFileHandle* f, int v6, uint32_t size, uint32_t crc, uint32_t bins) {
  KX_ERROR_CODE rc = KxIndexV7Seek(f, 0, SEEK_SET, "KxIPIndexV7BuildSaveHeader");
  if (rc == KX_ERROR_SUCCESS && ((rc = KxIndexV7Write32(f, v6 ? KX_IP6_INDEX_V7_MAGIC : KX_IP4_INDEX_V7_MAGIC)) != 0 ||
                                 (rc = KxIndexV7Write32(f, size)) != 0 || (rc = KxIndexV7Write32(f, crc)) != 0 ||
                                 (rc = KxIndexV7Write32(f, bins)) != 0))
    KX_TRACE_ERROR("Kx%sIndexV7BuildSave: Failed to write IP index header.", Tag(v6));
  return rc;
}

/* Sorted entries into bins; each entry goes to the first bin whose last
 * range it does not contain nor lie inside. */
static KX_ERROR_CODE BuildSave(KxIPIndexV7FamilyBuild* f, int v6, const char* name, uint32_t* numberOfBins) {
  KxFileHandle* file = &f->m_file;
  /* Zeros hold the header's place and leave the position at byte 16 for the first bin; the real
     values follow once the bins are written. */
  KX_ERROR_CODE rc = WriteHeader(file, v6, 0, 0, 0);
  if (rc != KX_ERROR_SUCCESS) return rc;
  uint32_t n = KxIndexedPoolIndexSize(f->m_pool), count = 0, capacity = 0;
  Bin* bins = NULL;
  for (uint32_t i = 0; i < n; ++i) {
    BuildEntry* e = (BuildEntry*)KxIndexedPoolAt(f->m_pool, i);
    uint32_t b = 0;
    int duplicate = 0;
    for (; b < count; ++b) {
      /* Sorting puts identical ranges next to each other, so the earlier twin is still the last
         entry of its bin. Bins before that one refuse this entry as they refused the twin, so the
         search reaches it. The first twin is kept. */
      const KxIPIndexV7Entry* last = &bins[b].m_lastEntry->m_entry;
      if (Compare128(last->m_startIP, e->m_entry.m_startIP) == 0 && Compare128(last->m_endIP, e->m_entry.m_endIP) == 0) {
        duplicate = 1;
        break;
      }
      /* Ends do not fall in sorted order, so the start decides: an entry joins if it starts after
         the bin's last range. 15-15 opens bin 0; 10-20 starts earlier and opens bin 1; 30-40 joins
         bin 0. A bin's last start can only grow, so a range cannot slip into the bin of a range
         nested in it, nor into an earlier one. */
      if (Compare128(last->m_startIP, e->m_entry.m_startIP) < 0 || Compare128(last->m_endIP, e->m_entry.m_endIP) > 0)
        break;
    }
    if (duplicate) {
      if (v6)
        KX_TRACE_ERROR("KxIP6IndexV7BuildSave: Encountered duplicate IP6 range [%08X:%08X] - [%08X:%08X].",
                       (unsigned)e->m_entry.m_startIP[0], (unsigned)e->m_entry.m_startIP[1],
                       (unsigned)e->m_entry.m_endIP[0], (unsigned)e->m_entry.m_endIP[1]);
      else
        KX_TRACE_ERROR("KxIP4IndexV7BuildSave: Encountered duplicate IP range %u - %u.",
                       (unsigned)e->m_entry.m_startIP[1], (unsigned)e->m_entry.m_endIP[1]);
      continue;
    }
    if (b == count) {
      if (count == capacity) {
        uint32_t grown = capacity ? capacity * 2 : 8;
        Bin* more = (Bin*)KxReallocHeapXO(bins, capacity * sizeof(Bin), grown * sizeof(Bin));
        if (more == NULL) {
          KX_TRACE_ERROR("Kx%sIndexV7BuildSave: Failed to allocate memory for IP index bin.", Tag(v6));
          KxFreeHeapO(bins);
          return KX_ERROR_FAILED_ALLOCATION;
        }
        bins = more;
        capacity = grown;
      }
      /* Here b equals the old count, so after the increment bins[b] is the new, cleared bin. */
      memset(&bins[count++], 0, sizeof(Bin));
      bins[b].m_firstEntry = e;
    } else {
      bins[b].m_lastEntry->m_nextInBin = e;
    }
    bins[b].m_lastEntry = e;
    ++bins[b].m_count;
  }
  for (uint32_t b = 0; b < count && rc == KX_ERROR_SUCCESS; ++b) {
    if ((rc = KxIndexV7Write32(file, bins[b].m_count)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("Kx%sIndexV7BuildSave: Failed to save number of entries in the bin.", Tag(v6));
      break;
    }
    for (BuildEntry* e = bins[b].m_firstEntry; e != NULL && rc == KX_ERROR_SUCCESS; e = e->m_nextInBin)
      rc = SaveEntry(file, v6, &e->m_entry);
  }
  KxFreeHeapO(bins);
  uint32_t size = 0;
  /* The end position has to be taken before WriteHeader seeks back to the start. */
  if (rc == KX_ERROR_SUCCESS && (rc = KxIndexV7Tell(file, &size)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("Kx%sIndexV7BuildSave: Failed to get file position.", Tag(v6));
  if (rc == KX_ERROR_SUCCESS) rc = WriteHeader(file, v6, KxFileHandleAdjustSize(file, size), 0, count);
  /* Runs last because the checksum covers the bin count at byte 12; byte 8 is the CRC field,
     written as 0 just before. */
  if (rc == KX_ERROR_SUCCESS) rc = KxIndexV7WriteCrc(file, name, kCrcFrom, 8, v6 ? "KxIP6IndexV7BuildSave" : "KxIP4IndexV7BuildSave");
  if (rc == KX_ERROR_SUCCESS) *numberOfBins = count;
  return rc;
}

static KX_ERROR_CODE FamilyLoadSortSave(KxIPIndexV7BuildData* build, int v6) {
  KxIPIndexV7FamilyBuild* f = v6 ? &build->m_ipv6 : &build->m_ipv4;
  KxIPIndexV7* index = (KxIPIndexV7*)build->m_data->m_ipIndex;
  char name[KX_INDEX_FILE_NAME_SIZE];
  KX_ERROR_CODE rc = Name(build->m_data, v6, name);
  if (rc == KX_ERROR_SUCCESS && build->m_flushed) {
    rc = KxIPIndexV7OpenFile(build->m_data, &f->m_file, v6, "r+b", NULL);
    f->m_open = 1;
    if (rc == KX_ERROR_SUCCESS) rc = NewPool(f, v6, v6 ? "KxIP6IndexV7LoadSortSave" : "KxIP4IndexV7LoadSortSave");
    for (uint32_t i = 0; rc == KX_ERROR_SUCCESS && i < f->m_count; ++i) {
      BuildEntry* e = (BuildEntry*)KxIndexedPoolAlloc(f->m_pool, sizeof(BuildEntry), NULL);
      if (e == NULL) {
        KX_TRACE_ERROR("Kx%sIndexV7LoadPool: Failed to allocate memory for %s index entry.", Tag(v6), Tag(v6));
        rc = KX_ERROR_NOT_ENOUGH_SPACE;
      } else if ((rc = LoadEntry(&f->m_file, v6, &e->m_entry)) != KX_ERROR_SUCCESS) {
        KX_TRACE_ERROR("Kx%sIndexV7LoadSortSave: Failed to load temp file data.", Tag(v6));
      }
      /* LoadEntry fills only m_entry, and the link must be null for the last entry of a bin to end
         the chain in BuildSave. */
      if (e != NULL) e->m_nextInBin = NULL;
    }
    /* The open for writing below truncates this same file, so reading must be over and the handle
       closed first. */
    CloseFile(f);
  }
  if (rc == KX_ERROR_SUCCESS) {
    KxIndexedPoolHeapSort(f->m_pool, KxIPIndexV7BuildCompareFunc);
    rc = KxIPIndexV7OpenFile(build->m_data, &f->m_file, v6, "w+b", NULL);
    f->m_open = 1;
    uint32_t bins = 0;
    if (rc == KX_ERROR_SUCCESS && (rc = BuildSave(f, v6, name, &bins)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("Kx%sIndexV7LoadSortSave: Failed to save IP index file.", Tag(v6));
    /* Hands the count to Load, which takes it from the index and not from the file header. The
       bins themselves are not in memory yet. */
    if (rc == KX_ERROR_SUCCESS && index != NULL) (v6 ? &index->m_ipv6 : &index->m_ipv4)->m_numberOfBins = bins;
  }
  DropPool(f);
  CloseFile(f);
  return rc;
}

KX_ERROR_CODE KxIPIndexV7LoadSortSave(KxIPIndexV7BuildData* build) {
  KX_ERROR_CODE rc = FamilyLoadSortSave(build, 0);
  return rc == KX_ERROR_SUCCESS ? FamilyLoadSortSave(build, 1) : rc;
}

/* ---- reuse ---- */

static KX_ERROR_CODE FamilyValidate(KxDatabaseData* data, int v6, uint8_t* reuse) {
  const char* op = v6 ? "KxIP6IndexV7ValidateFiles" : "KxIP4IndexV7ValidateFiles";
  KxFileHandle f;
  uint8_t exists = 0;
  KX_ERROR_CODE rc = KxIPIndexV7OpenFile(data, &f, v6, "rb", &exists);
  uint32_t size = 0, crc = 0, bins = 0;
  int usable = 0;
  /* An absent file or a different magic number is not an error; it clears the flag and lets the
     caller go on. */
  if (rc == KX_ERROR_DB_MAGIC_NUMBER || (rc == KX_ERROR_SUCCESS && !exists)) {
    *reuse = 0;
    rc = KX_ERROR_SUCCESS;
  } else if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("%s: Failed to open IP index file.", op);
  } else if ((rc = KxIndexV7Read32(&f, &size)) != 0 || (rc = KxIndexV7Read32(&f, &crc)) != 0 ||
             (rc = KxIndexV7Read32(&f, &bins)) != 0) {
    KX_TRACE_ERROR("%s: Failed to load IP index file header.", op);
    *reuse = 0; /* cut short: rebuild */
    rc = KX_ERROR_SUCCESS;
  } else if ((rc = KxIndexV7Check(&f, size, crc, kCrcFrom, &usable, op)) == KX_ERROR_SUCCESS) {
    KxIPIndexV7* index = (KxIPIndexV7*)data->m_ipIndex;
    if (!usable) *reuse = 0;
    else if (index != NULL) (v6 ? &index->m_ipv6 : &index->m_ipv4)->m_numberOfBins = bins;
  }
  KxFileHandleDestroy(&f);
  return rc;
}

/* The flag is cleared here but not set, so the caller must start it nonzero; one flag then gathers
   the verdict for both families. */
KX_ERROR_CODE KxIPIndexV7ValidateFiles(KxDatabaseData* data, uint8_t* reuseIndexes) {
  KX_ERROR_CODE rc = FamilyValidate(data, 0, reuseIndexes);
  return rc == KX_ERROR_SUCCESS ? FamilyValidate(data, 1, reuseIndexes) : rc;
}

/* Replaces one family with what is on disk. The bin count must already be in the index, as the
   header is skipped; with 0 bins the family is left empty. A failed load also leaves it empty, not
   partly filled. */
static KX_ERROR_CODE FamilyLoad(KxDatabaseData* data, int v6) {
  const char* op = v6 ? "KxIP6IndexV7Load" : "KxIP4IndexV7Load";
  KxIPIndexV7* index = (KxIPIndexV7*)data->m_ipIndex;
  if (index == NULL) return KX_ERROR_NULL_POINTER;
  KxIPIndexV7Family* fam = v6 ? &index->m_ipv6 : &index->m_ipv4;
  uint32_t bins = fam->m_numberOfBins;
  FreeFamily(fam);
  fam->m_numberOfBins = 0;
  KxFileHandle f;
  KX_ERROR_CODE rc = KxIPIndexV7OpenFile(data, &f, v6, "rb", NULL);
  if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("%s: Failed to open IP index file.", op);
  uint32_t length = 0;
  if (rc == KX_ERROR_SUCCESS) rc = KxFileHandleGetFileLength(&f, &length);
  if (rc == KX_ERROR_SUCCESS) rc = KxIndexV7Seek(&f, kHeaderSize, SEEK_SET, op);
  uint64_t left = length > kHeaderSize ? length - kHeaderSize : 0;
  const uint32_t entrySize = v6 ? 36 : 12;
  if (rc == KX_ERROR_SUCCESS && bins > 0) {
    /* A bin takes at least its 4-byte count, so a bin count too large for the file is refused
       before anything is allocated. */
    if ((uint64_t)bins * 4 > left) {
      rc = KX_ERROR_READ_FILE;
    } else {
      fam->m_bins = (KxIPIndexV7Entry**)KxCallocO(bins, sizeof(KxIPIndexV7Entry*));
      fam->m_binSizes = (uint32_t*)KxCallocO(bins, sizeof(uint32_t));
      if (fam->m_bins == NULL || fam->m_binSizes == NULL) {
        KX_TRACE_ERROR("%s: Failed to allocate memory for IP index bins.", op);
        rc = KX_ERROR_FAILED_ALLOCATION;
      } else {
        /* Set before the bins are read, so that FreeFamily can release a half-loaded family; bins
           not reached are null from the zeroed allocation. */
        fam->m_numberOfBins = bins;
      }
    }
    for (uint32_t b = 0; rc == KX_ERROR_SUCCESS && b < bins; ++b) {
      uint32_t n = 0;
      if ((rc = KxIndexV7Read32(&f, &n)) != KX_ERROR_SUCCESS) {
        KX_TRACE_ERROR("%s: Failed to read IP index bin size.", op);
        break;
      }
      left = left >= 4 ? left - 4 : 0;
      /* A 44-byte IPv4 file with one bin has 28 bytes after the header and 24 after the bin's
         count, so 2 entries fit and 3 do not. The product is 64-bit because 0x40000000 * 12 would
         be 0 in 32 bits. */
      if ((uint64_t)n * entrySize > left) { /* a count the file cannot hold */
        rc = KX_ERROR_READ_FILE;
        break;
      }
      left -= (uint64_t)n * entrySize;
      if (n > 0 && (fam->m_bins[b] = (KxIPIndexV7Entry*)KxMallocO((size_t)n * sizeof(KxIPIndexV7Entry))) == NULL) {
        KX_TRACE_ERROR("%s: Failed to allocate memory pool to load IP index bin.", op);
        rc = KX_ERROR_NOT_ENOUGH_SPACE;
        break;
      }
      fam->m_binSizes[b] = n;
      for (uint32_t i = 0; i < n && rc == KX_ERROR_SUCCESS; ++i) rc = LoadEntry(&f, v6, &fam->m_bins[b][i]);
      if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("%s: Failed to read IP index entry.", op);
    }
  }
  KxFileHandleDestroy(&f);
  if (rc != KX_ERROR_SUCCESS) {
    FreeFamily(fam);
    fam->m_numberOfBins = 0;
  }
  return rc;
}

KX_ERROR_CODE KxIPIndexV7Load(KxDatabaseData* data) {
  KX_ERROR_CODE rc = FamilyLoad(data, 0);
  return rc == KX_ERROR_SUCCESS ? FamilyLoad(data, 1) : rc;
}

/* Both removals are tried even if one fails; when both fail the IPv4 error is returned. */
KX_ERROR_CODE KxIPIndexV7RemoveIndexFiles(KxDatabaseData* data) {
  char v4[KX_INDEX_FILE_NAME_SIZE], v6[KX_INDEX_FILE_NAME_SIZE];
  KX_ERROR_CODE rc4 = Name(data, 0, v4), rc6 = Name(data, 1, v6);
  if (rc4 == KX_ERROR_SUCCESS) rc4 = KxIndexV7Remove(v4, "KxIPIndexV7RemoveIndexFiles");
  if (rc6 == KX_ERROR_SUCCESS) rc6 = KxIndexV7Remove(v6, "KxIPIndexV7RemoveIndexFiles");
  return rc4 != KX_ERROR_SUCCESS ? rc4 : rc6;
}
