/*
 * Builds, saves and loads an index from a site's database offset to the offsets of its HTTP
 * filenames, plus ranges that group filenames under their prefixes. A build runs StartBuild,
 * ProcessSite for the sites, StopBuild and LoadSortSave on one shared KxSiteIndexV7BuildData.
 * Entries gather in a memory pool that spills unsorted to the index file when it grows too large;
 * LoadSortSave reads spilled entries back, sorts them and rewrites the file with a header.
 * KxSiteIndexV7Load relies on the entry count that LoadSortSave or ValidateFiles left in
 * m_numberOfIndexes, and KxSiteIndexV7Find searches what it loaded.
 */
#include "KxSiteIndexV7.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "KxFilePointer.h"
#include "KxIndexBuilder.h"
#include "KxIndexV7Files.h"
#include "KxMemory.h"
#include "KxTrace.h"
#include "KxUtilities.h"

/* kHeaderSize covers four 32-bit fields: magic, size, CRC and entry count. kHttp is the protocol
   type whose filenames are indexed; other protocols are skipped. */
enum { kPoolChunk = 0x100000, kPoolChunks = 1024, kHeaderSize = 16, kHttp = 2, kMetaChunks = 10 };
#define UNSET 0xFFFFFFFFu

/* Picks the bytes per range field for an entry of n filenames, keeping the all-ones value free as
   the "none" marker. With 254 filenames the indexes end at 253 and there are at most 253 ranges,
   so one byte is enough and 0xFF is never a real value; 255 filenames already take two bytes. The
   width is not stored: writer and reader both derive it from n, so they must agree on these
   limits. */
uint32_t KxSiteIndexV7Width(uint32_t n) { return n < 255 ? 1 : n <= 65534 ? 2 : 4; }
static uint32_t None(uint32_t width) { return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : UNSET; }

/* Pool records are carved downwards from a chunk's end: sizes that are
 * multiples of 8 keep every record aligned for its pointers. */
static uint32_t Aligned(uint64_t size) { return (uint32_t)((size + 7) & ~(uint64_t)7); }

/* The key is a bare offset while the element is a whole entry, so this can't double as the sort's
   comparison. Comparing instead of subtracting avoids unsigned wraparound for offsets far apart. */
static int CompareSiteOffset(const void* key, const void* element) {
  uint32_t k = *(const uint32_t*)key, o = ((const KxSiteIndexEntry*)element)->m_offset;
  return k < o ? -1 : k > o;
}

static int CompareEntries(const void* left, const void* right) {
  uint32_t a = ((const KxSiteIndexEntry*)left)->m_offset, b = ((const KxSiteIndexEntry*)right)->m_offset;
  return a < b ? -1 : a > b;
}

KxSiteIndex* KxSiteIndexV7Init(KxDatabaseData* data) {
  (void)data;
  KxSiteIndex* x = (KxSiteIndex*)KxCallocO(1, sizeof(KxSiteIndex));
  /* The pool holds the filename offsets and ranges of loaded entries; the entry array itself is a
     separate allocation made by KxSiteIndexV7Load. */
  if (x != NULL && (x->m_miscData = KxIndexedPoolInit(kPoolChunk, kPoolChunks)) == NULL) {
    KxFreeO(x);
    return NULL;
  }
  return x;
}

void KxSiteIndexV7Destroy(KxSiteIndex* index) {
  if (index == NULL) return;
  KxFreeO(index->m_entries);
  KxIndexedPoolDestroy(index->m_miscData);
  KxFreeO(index);
}

/* The binary search works only because LoadSortSave wrote the entries in ascending m_offset order
   and loading keeps that order. Before a successful load, or with an empty index, m_entries is
   NULL and so is the result. */
KxSiteIndexEntry* KxSiteIndexV7Find(KxSiteIndex* index, uint32_t offset) {
  if (index == NULL || index->m_entries == NULL) return NULL;
  return (KxSiteIndexEntry*)KxBinarySearch(&offset, index->m_entries, index->m_numberOfIndexes,
                                           sizeof(KxSiteIndexEntry), CompareSiteOffset);
}

static KX_ERROR_CODE Name(KxDatabaseData* data, char* name) {
  KxIndexBuilderFileNames names;
  memset(&names, 0, sizeof names);
  names.m_siteIndex = name;
  return KxIndexBuilderGetFileNames(data, &names);
}

/* Callers destroy the handle even after a failure, so when no name could be obtained it is still
   created here. A wrong magic number is returned without a trace, since KxSiteIndexV7ValidateFiles
   treats it as a reason to rebuild and not as an error. */
KX_ERROR_CODE KxSiteIndexV7OpenFile(KxDatabaseData* data, KxFileHandle* file, const char* mode, uint8_t* exists) {
  char name[KX_INDEX_FILE_NAME_SIZE];
  KX_ERROR_CODE rc = Name(data, name);
  if (rc == KX_ERROR_SUCCESS)
    rc = KxIndexBuilderOpenFile(file, name, mode, 0, KX_SITE_INDEX_V7_MAGIC, exists, NULL);
  else
    KxFileHandleCreate(file);
  if (rc != KX_ERROR_SUCCESS && rc != KX_ERROR_DB_MAGIC_NUMBER)
    KX_TRACE_ERROR("KxSiteIndexV7OpenFile: Failed to open Site index file %s, iResult = %d.", name, rc);
  return rc;
}

/* ---- fields of width W ---- */

static KX_ERROR_CODE WriteW(KxFileHandle* f, uint32_t v, uint32_t w) {
  if (w == 4) return f->m_vt.m_WriteULong(f->m_filePtr, v);
  if (w == 2) return f->m_vt.m_WriteUShort(f->m_filePtr, (uint16_t)v);
  /* The narrow cases drop the high bytes, so v must fit w. That holds because w comes from the
     filename count, which bounds the indexes, range ids and range count written here. */
  uint8_t b = (uint8_t)v;
  return f->m_vt.m_WriteExactly(f->m_filePtr, &b, 1);
}

static KX_ERROR_CODE ReadW(KxFileHandle* f, uint32_t* v, uint32_t w) {
  if (w == 4) return f->m_vt.m_ReadULong(f->m_filePtr, v);
  if (w == 2) {
    /* A temporary of the exact width is read first, so the upper bytes of the widened value are
       zero. */
    uint16_t s = 0;
    KX_ERROR_CODE rc = f->m_vt.m_ReadUShort(f->m_filePtr, &s);
    *v = s;
    return rc;
  }
  uint8_t b = 0;
  KX_ERROR_CODE rc = f->m_vt.m_ReadExactly(f->m_filePtr, &b, 1);
  *v = b;
  return rc;
}

/* ---- ranges ---- */

typedef struct Range {
  uint32_t m_index, m_id, m_parentId, m_start, m_end;
  struct Range* m_next;
} Range;

/* The length is kept beside the bytes so that prefix tests can compare lengths first and then use
   memcmp. */
typedef struct PoolString {
  uint32_t m_length;
  char m_bytes[];
} PoolString;

/* Working state for the ranges of a single entry. The pool owns the strings, the ranges and both
   arrays, so destroying it releases everything at once; the file pointer and the entry are
   borrowed. */
typedef struct Meta {
  KxFilePointer* m_pointer;
  KxSiteIndexEntry* m_entry;
  KxPool* m_pool;
  PoolString** m_strings;
  uint32_t m_rangeCount;
  Range** m_ranges;
} Meta;

static KX_ERROR_CODE InitMeta(Meta* m, KxSiteIndexEntry* e, KxFilePointer* p) {
  memset(m, 0, sizeof *m);
  m->m_pointer = p;
  m->m_entry = e;
  uint32_t n = e->m_numberOfEntries;
  /* The steps follow the limits of KxSiteIndexV7Width: 1 MiB chunks up to 254 filenames, 4 MiB up
     to 65534 and 10 MiB beyond. */
  uint32_t chunk = n <= 254 ? 0x100000u : n <= 65534 ? 0x400000u : 0xA00000u;
  if ((m->m_pool = KxPoolInit(chunk, kMetaChunks)) == NULL) {
    KX_TRACE_ERROR("KxSiteIndexV7InitMetadata: Failed to create memory pool.");
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  m->m_strings = (PoolString**)KxPoolAlloc(m->m_pool, Aligned((uint64_t)n * sizeof(PoolString*)));
  m->m_ranges = (Range**)KxPoolAlloc(m->m_pool, Aligned((uint64_t)n * sizeof(Range*)));
  if (m->m_strings == NULL || m->m_ranges == NULL) {
    KX_TRACE_ERROR("KxSiteIndexV7InitMetadata: Failed to memory pool memory for strings.");
    /* The pool is released here on failure, so the caller must not destroy it again; SaveEntry
       returns at once in that case. */
    KxPoolDestroy(m->m_pool);
    m->m_pool = NULL;
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  /* NULL has a meaning in both arrays: a filename not read yet, and a filename without ranges. */
  memset(m->m_strings, 0, n * sizeof(PoolString*));
  memset(m->m_ranges, 0, n * sizeof(Range*));
  return KX_ERROR_SUCCESS;
}

/* Reads filename i on first use and keeps it in the pool, so the repeated backward scans of
   ProcessFilename touch the database once per name. The cache slot is filled only after the last
   byte arrived, so a failed read never leaves a partial name behind. */
static KX_ERROR_CODE ReadFilename(Meta* m, uint32_t i, const PoolString** out) {
  if (m->m_strings[i] == NULL) {
    KxFilePointer* p = m->m_pointer;
    uint32_t length = 0;
    if (KxFilePointerSeek(p, m->m_entry->m_dbOffsets[i]) != 0) {
      KX_TRACE_ERROR("KxSiteIndexV7CompareReadFilename: Failed to seek Database file. iResult = %d", -1);
      return KX_ERROR_SEEK_FILE;
    }
    if (KxFilePointerReadExtValue(p, &length) != 0) {
      KX_TRACE_ERROR("KxSiteIndexV7CompareReadFilename: Failed to read filename length from database. iResult = %d",
                     -1);
      return KX_ERROR_DB_POINTER_READ;
    }
    /* The length comes from the database and is checked against the bytes left before memory is
       taken. The upper limit keeps the size within 32 bits: for the largest length, 0xFFFFFEFF,
       header and terminator give 0xFFFFFF04, which aligns to 0xFFFFFF08. A rejected length takes
       the same path as a failed allocation. */
    PoolString* s = length <= KxFilePointerBytesLeft(p) && length < 0xFFFFFF00u
                        ? (PoolString*)KxPoolAlloc(m->m_pool, Aligned((uint64_t)sizeof(PoolString) + length + 1))
                        : NULL;
    if (s == NULL) {
      KX_TRACE_ERROR("KxSiteIndexV7CompareReadFilename: Failed to allocate pool memory for filename.");
      return KX_ERROR_NOT_ENOUGH_SPACE;
    }
    for (uint32_t k = 0; k < length; ++k)
      if (KxFilePointerReadUChar(p, (uint8_t*)&s->m_bytes[k]) != 0) {
        KX_TRACE_ERROR("KxSiteIndexV7CompareReadFilename: Failed to read filename from database.");
        return KX_ERROR_DB_POINTER_READ;
      }
    s->m_bytes[length] = '\0';
    s->m_length = length;
    m->m_strings[i] = s;
  }
  *out = m->m_strings[i];
  return KX_ERROR_SUCCESS;
}

/* Puts the new range at the head of the filename's list, so m_ranges[index] is the most recent one
   and the only one that can still grow. Ids count up from 0, which lets SaveMetaData use them as
   array indexes. */
static Range* CreateRange(Meta* m, uint32_t index, uint32_t start) {
  Range* r = (Range*)KxPoolAlloc(m->m_pool, Aligned(sizeof(Range)));
  if (r == NULL) {
    KX_TRACE_ERROR("KxSiteIndexCreateRange: Failed to allocate pool memory for range.");
    return NULL;
  }
  r->m_index = index;
  r->m_id = m->m_rangeCount++;
  r->m_parentId = UNSET;
  r->m_start = r->m_end = start;
  r->m_next = m->m_ranges[index];
  m->m_ranges[index] = r;
  return r;
}

/* Records filename c under its nearest preceding proper prefix. */
static KX_ERROR_CODE ProcessFilename(Meta* m, uint32_t c) {
  const PoolString* child = NULL;
  KX_ERROR_CODE rc = ReadFilename(m, c, &child);
  if (rc != KX_ERROR_SUCCESS) return rc;
  uint32_t parent = UNSET;
  /* Walking down from c - 1 makes the first match the nearest prefix. For c = 0 the loop body does
     not run. */
  for (uint32_t p = c; p-- > 0;) {
    const PoolString* candidate = NULL;
    if ((rc = ReadFilename(m, p, &candidate)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxSiteIndexProcessFilename: Failed to compare filenames. iResult = ");
      return rc;
    }
    child = m->m_strings[c]; /* stable: pool memory does not move */
    /* The strict length test keeps equal names from becoming each other's parent. An empty name
       counts as a prefix of every longer one. */
    if (candidate->m_length < child->m_length && memcmp(candidate->m_bytes, child->m_bytes, candidate->m_length) == 0) {
      parent = p;
      break;
    }
  }
  if (parent == UNSET) return KX_ERROR_SUCCESS;
  Range* r = m->m_ranges[parent];
  /* Filenames must be processed from the last to the first. A prefix stands before its children,
     so by now c has received all its ranges, and having none means it is a leaf. Leaves extend or
     open a range of the parent. With a, aa, ab, abc at 0 to 3, abc opens range 3..3 for ab, ab
     opens an unset range for a and encloses its own range in it, and aa then sets that range to
     1..1. */
  if (m->m_ranges[c] == NULL) {
    if (r != NULL && r->m_start == UNSET) {
      r->m_start = r->m_end = c;
    } else if (r != NULL && r->m_start == c + 1) {
      r->m_start = c;
    } else if (CreateRange(m, parent, c) == NULL) {
      KX_TRACE_ERROR("KxSiteIndexProcessFilename: Failed to create parent range.");
      return KX_ERROR_NOT_ENOUGH_SPACE;
    }
    return KX_ERROR_SUCCESS;
  }
  /* A filename with children is not added to the parent's run; its ranges are hung below the
     parent's newest range. If the parent has none, one is created with an unset start that a later
     leaf may fill in. */
  if (r == NULL && (r = CreateRange(m, parent, UNSET)) == NULL) return KX_ERROR_NOT_ENOUGH_SPACE;
  for (Range* own = m->m_ranges[c]; own != NULL; own = own->m_next) own->m_parentId = r->m_id;
  return KX_ERROR_SUCCESS;
}

/* The array holds pointers to ranges, hence the double dereference. The start decides first. */
static int RangeCompare(const void* left, const void* right) {
  const Range* a = *(const Range* const*)left;
  const Range* b = *(const Range* const*)right;
  if (a->m_start != b->m_start) return a->m_start < b->m_start ? -1 : 1;
  if (a->m_end != b->m_end) return 1;
  if (a->m_parentId != b->m_parentId) return a->m_parentId < b->m_parentId ? -1 : 1;
  return a->m_id < b->m_id ? -1 : a->m_id > b->m_id;
}

/* Writes the range count and then four fields of width w per range: filename index, parent, start
   and end. Creation order is replaced by sorted order, so parent ids must be translated before
   writing. */
static KX_ERROR_CODE SaveMetaData(KxFileHandle* f, Meta* m, uint32_t w) {
  KX_ERROR_CODE rc = WriteW(f, m->m_rangeCount, w);
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxSiteIndexSaveMetaData: Failed to save Site index entry meta data size. iResult = %d", rc);
    return rc;
  }
  if (m->m_rangeCount == 0) return KX_ERROR_SUCCESS;
  uint32_t count = m->m_rangeCount, k = 0;
  Range** sorted = (Range**)KxPoolAlloc(m->m_pool, Aligned((uint64_t)count * sizeof(Range*)));
  uint32_t* renumber = (uint32_t*)KxPoolAlloc(m->m_pool, Aligned((uint64_t)count * sizeof(uint32_t)));
  if (sorted == NULL || renumber == NULL) {
    KX_TRACE_ERROR("KxSiteIndexSaveMetaData: Failed to allocate pool memory sorted range.");
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  for (uint32_t i = 0; i < m->m_entry->m_numberOfEntries; ++i)
    for (Range* r = m->m_ranges[i]; r != NULL && k < count; r = r->m_next) {
      /* A range that never received a leaf of its own gets its prefix filename as both start and
         end, so no unset start reaches the file. */
      if (r->m_start == UNSET) r->m_start = r->m_end = r->m_index;
      sorted[k++] = r;
    }
  if (count > 1) qsort(sorted, count, sizeof *sorted, RangeCompare);
  /* Maps a creation id to its place in the file. If ranges 0 and 1 are sorted as 1, 0, a child
     whose parent was id 0 is written with parent 1. */
  for (uint32_t i = 0; i < count; ++i) renumber[sorted[i]->m_id] = i;
  for (uint32_t i = 0; i < count && rc == KX_ERROR_SUCCESS; ++i) {
    Range* r = sorted[i];
    uint32_t parent = r->m_parentId == UNSET ? None(w) : renumber[r->m_parentId];
    if ((rc = WriteW(f, r->m_index, w)) != 0 || (rc = WriteW(f, parent, w)) != 0 ||
        (rc = WriteW(f, r->m_start, w)) != 0 || (rc = WriteW(f, r->m_end, w)) != 0)
      KX_TRACE_ERROR("KxSiteIndexSaveMetaData: Failed to save Site index entry meta data range.");
  }
  return rc;
}

/* Writes the site offset, the filename count, the filename offsets and the range part. Without
   ranges, three filenames take 4 + 4 + 12 + 1 = 21 bytes. A NULL pointer p turns ranges off, as
   when SavePool spills entries, and so does a filename count below the minimum; a zero range count
   is still written so that LoadEntry can read both forms. */
static KX_ERROR_CODE SaveEntry(KxSiteIndexEntry* e, KxFileHandle* f, KxFilePointer* p) {
  uint32_t n = e->m_numberOfEntries, w = KxSiteIndexV7Width(n);
  Meta meta;
  int ranges = p != NULL && n >= KX_SITE_INDEX_RANGE_MIN_FILENAMES;
  KX_ERROR_CODE rc = KX_ERROR_SUCCESS;
  if (ranges && (rc = InitMeta(&meta, e, p)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxSiteIndexV7SaveEntry: Failed to initalize meta data structure.");
    return rc;
  }
  if ((rc = KxIndexV7Write32(f, e->m_offset)) != 0 || (rc = KxIndexV7Write32(f, n)) != 0)
    KX_TRACE_ERROR("KxSiteIndexV7SaveEntry: Failed to save Site index entry offset.");
  for (uint32_t i = 0; rc == KX_ERROR_SUCCESS && i < n; ++i) {
    if ((rc = KxIndexV7Write32(f, e->m_dbOffsets[i])) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxSiteIndexV7SaveEntry: Failed to save Site index entry filename offset.");
    } else if (ranges && n - 1 - i > 0 && (rc = ProcessFilename(&meta, n - 1 - i)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxSiteIndexV7SaveEntry: Failed to process filename meta data.");
    }
  }
  if (rc == KX_ERROR_SUCCESS) {
    rc = ranges ? SaveMetaData(f, &meta, w) : WriteW(f, 0, w);
    if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxSiteIndexV7SaveEntry: Failed to save Site index entry meta data.");
  }
  if (ranges) KxPoolDestroy(meta.m_pool);
  return rc;
}

/* One entry from `f`; with `pool`, the entry (and its offsets) come from it,
 * else into `into` with the offsets and ranges from `pool`. */
static KX_ERROR_CODE LoadEntry(KxFileHandle* f, KxIndexedPool* pool, KxSiteIndexEntry** entryPtr,
                               KxSiteIndexEntry* into, uint64_t* left) {
  uint32_t offset = 0, n = 0, ranges = 0;
  KX_ERROR_CODE rc;
  if ((rc = KxIndexV7Read32(f, &offset)) != 0 || (rc = KxIndexV7Read32(f, &n)) != 0) {
    KX_TRACE_ERROR("KxSiteIndexV7LoadEntry: Failed to load Site index entry offset. iResult = %d", rc);
    return rc;
  }
  uint32_t w = KxSiteIndexV7Width(n);
  /* n comes from the file, so it is checked against the remaining bytes before it sizes an
     allocation. The 64-bit product can't wrap. Three filenames need 8 + 12 + 1 = 21 bytes, which
     are then taken off the budget shared by successive calls. */
  if (*left < 8 || (uint64_t)n * 4 + w > *left - 8) return KX_ERROR_READ_FILE; /* more than the file holds */
  *left -= 8 + (uint64_t)n * 4 + w;
  KxSiteIndexEntry* e = into;
  if (entryPtr != NULL) {
    /* Entry and offsets share one pool record, so during a build the pool's index has one item per
       entry. The sort and the save loop depend on that. */
    e = (KxSiteIndexEntry*)KxIndexedPoolAlloc(pool, Aligned(sizeof(KxSiteIndexEntry) + (uint64_t)n * 4), NULL);
    if (e == NULL) {
      KX_TRACE_ERROR("KxSiteIndexV7LoadEntry: Failed to allocate memory for Site index entry (A).");
      return KX_ERROR_NOT_ENOUGH_SPACE;
    }
    e->m_dbOffsets = n > 0 ? (uint32_t*)(e + 1) : NULL;
    *entryPtr = e;
  } else if (n > 0 && (e->m_dbOffsets = (uint32_t*)KxIndexedPoolAlloc(pool, Aligned((uint64_t)n * 4), NULL)) == NULL) {
    KX_TRACE_ERROR("KxSiteIndexV7LoadEntry: Failed to allocate memory for Site index entry.");
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  e->m_offset = offset;
  e->m_numberOfEntries = n;
  e->m_miscData = NULL;
  if (n == 0) e->m_dbOffsets = NULL;
  for (uint32_t i = 0; i < n; ++i)
    if ((rc = KxIndexV7Read32(f, &e->m_dbOffsets[i])) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxSiteIndexV7LoadEntry: Failed to load Site index entry filename offset.");
      return rc;
    }
  if ((rc = ReadW(f, &ranges, w)) != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxSiteIndexV7LoadEntry: Failed to load Site index entry data num of entries.");
    return rc;
  }
  /* SavePool writes its entries without ranges, so loading them back ends here and adds no extra
     records to the build pool. */
  if (ranges == 0) return KX_ERROR_SUCCESS;
  /* The budget starts from a 32-bit file length, so passing this check also means that ranges * 4
     fits the loop's 32-bit counter. */
  if ((uint64_t)ranges * 4 * w > *left) return KX_ERROR_READ_FILE;
  *left -= (uint64_t)ranges * 4 * w;
  KxSiteIndexEntryData* d = (KxSiteIndexEntryData*)KxIndexedPoolAlloc(pool, Aligned(sizeof(KxSiteIndexEntryData)), NULL);
  void* array = d != NULL ? KxIndexedPoolAlloc(pool, Aligned((uint64_t)ranges * 4 * w), NULL) : NULL;
  if (array == NULL) {
    KX_TRACE_ERROR("KxSiteIndexV7LoadEntry: Failed to allocate memory for Site index entry data ranges.");
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  /* The count is in ranges, while the array holds four values for each. Their element type follows
     the width, so a reader has to derive it from the filename count again. */
  d->m_numberOfEntries = ranges;
  d->m_entries = array;
  for (uint32_t i = 0; i < ranges * 4 && rc == KX_ERROR_SUCCESS; ++i) {
    uint32_t v = 0;
    if ((rc = ReadW(f, &v, w)) != KX_ERROR_SUCCESS) {
      KX_TRACE_ERROR("KxSiteIndexV7LoadEntry: Failed to read Site index entry data range.");
    } else if (w == 1) {
      ((uint8_t*)array)[i] = (uint8_t)v;
    } else if (w == 2) {
      ((uint16_t*)array)[i] = (uint16_t)v;
    } else {
      ((uint32_t*)array)[i] = v;
    }
  }
  e->m_miscData = d;
  return rc;
}

/* ---- build ---- */

static KX_ERROR_CODE NewPool(KxSiteIndexV7BuildData* b, const char* op) {
  if ((b->m_pool = KxIndexedPoolInit(kPoolChunk, kPoolChunks)) == NULL) {
    KX_TRACE_ERROR("%s: Failed to allocate memory pool to load Site info.", op);
    return KX_ERROR_NOT_ENOUGH_SPACE;
  }
  return KX_ERROR_SUCCESS;
}

/* The flag makes a second call harmless, since both StopBuild and LoadSortSave close the file. */
static void CloseFile(KxSiteIndexV7BuildData* b) {
  if (b->m_open) KxFileHandleDestroy(&b->m_file);
  b->m_open = 0;
}

KX_ERROR_CODE KxSiteIndexV7StartBuild(KxSiteIndexV7BuildData* b, KxDatabaseData* data) {
  memset(b, 0, sizeof *b);
  b->m_data = data;
  KX_ERROR_CODE rc = KxSiteIndexV7OpenFile(data, &b->m_file, "w+b", NULL);
  /* Set before the result is checked, so that CloseFile also destroys the handle of a failed open. */
  b->m_open = 1;
  if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxSiteIndexV7StartBuild: Failed to open Site Index file. iResult = %d", rc);
    CloseFile(b);
    return rc;
  }
  if ((rc = NewPool(b, "KxSiteIndexV7StartBuild")) != KX_ERROR_SUCCESS) CloseFile(b);
  return rc;
}

/* Spills the pooled entries to the file and empties the pool. A checkMemory of 1 does so only once
   the limit is reached, 0 does so at once, and other values do nothing. */
static KX_ERROR_CODE SavePool(KxSiteIndexV7BuildData* b, int checkMemory) {
  if (checkMemory != 0 && checkMemory != 1) return KX_ERROR_SUCCESS;
  if (checkMemory == 1) {
    int fromTest = 0;
    uint64_t budget = KxIndexV7MemoryBudget(&fromTest);
    /* The limit is a fifth of the budget. Outside tests it is rounded down to whole MiB: 1027 MiB
       give 205 MiB, and a budget below 5 MiB gives 0, which spills after each site. */
    uint64_t limit = fromTest ? budget * 2 / 10 : ((budget >> 20) * 2 / 10) << 20;
    if (b->m_usedMemory < limit) return KX_ERROR_SUCCESS;
  }
  uint32_t n = KxIndexedPoolIndexSize(b->m_pool);
  for (uint32_t i = 0; i < n; ++i) {
    /* No file pointer is passed, so the spilled entries carry no ranges; those are worked out in
       the final save. */
    KX_ERROR_CODE rc = SaveEntry((KxSiteIndexEntry*)KxIndexedPoolAt(b->m_pool, i), &b->m_file, NULL);
    if (rc != KX_ERROR_SUCCESS) return rc;
  }
  b->m_usedMemory = 0;
  /* Tells StopBuild and LoadSortSave that part of the entries now exists only in the file. */
  b->m_flushed = 1;
  KxIndexedPoolClear(b->m_pool);
  return KX_ERROR_SUCCESS;
}

/* Reads a count and skips that many items of unit bytes: a count of 3 with unit 2 moves 6 bytes
   on. The size is computed in 64 bits and compared with the bytes left before moving. */
static int ReadCountedSkip(KxFilePointer* p, uint32_t unit, const char* what) {
  uint32_t n = 0;
  if (KxFilePointerReadExtValue(p, &n) != 0) {
    KX_TRACE_ERROR("KxSiteIndexV7ProcessSite: Failed to read %s.", what);
    return KX_ERROR_DB_POINTER_READ;
  }
  if ((uint64_t)n * unit > KxFilePointerBytesLeft(p) || KxFilePointerIncrement(p, (int64_t)n * unit) != 0) {
    KX_TRACE_ERROR("KxSiteIndexV7ProcessSite: KxFilePointerIncrement failed.");
    return KX_ERROR_DB_POINTER_INCREMENT;
  }
  return KX_ERROR_SUCCESS;
}

KX_ERROR_CODE KxSiteIndexV7ProcessSite(KxSiteIndexV7BuildData* b, KxFilePointer* p, uint32_t offset) {
  /* Borrowed and kept for LoadSortSave, which reads the filenames through it again, so the pointer
     must stay valid until that step is done. */
  b->m_pointer = p;
  uint32_t protocols = 0;
  KX_ERROR_CODE rc;
  if (KxFilePointerReadExtValue(p, &protocols) != 0) {
    KX_TRACE_ERROR("KxSiteIndexV7ProcessSite: Failed to read number of protocols.");
    return KX_ERROR_DB_POINTER_READ;
  }
  for (uint32_t k = 0; k < protocols; ++k) {
    uint32_t size = 0;
    uint16_t type = 0;
    if (KxFilePointerReadExtValue(p, &size) != 0) {
      KX_TRACE_ERROR("KxSiteIndexV7ProcessSite: Failed to read protocol size.");
      return KX_ERROR_DB_POINTER_READ;
    }
    if (KxFilePointerReadUShort(p, &type) != 0) {
      KX_TRACE_ERROR("KxSiteIndexV7ProcessSite: Failed to read protocol type.");
      return KX_ERROR_DB_POINTER_READ;
    }
    if (type != kHttp) {
      /* The protocol size includes the two type bytes already read. Sizes below 2 are refused
         because the subtraction would wrap. */
      if (size < 2 || size - 2 > KxFilePointerBytesLeft(p) || KxFilePointerIncrement(p, (int64_t)size - 2) != 0) {
        KX_TRACE_ERROR("KxSiteIndexV7ProcessSite: KxFilePointerIncrement failed.");
        return KX_ERROR_DB_POINTER_INCREMENT;
      }
      continue;
    }
    if ((rc = ReadCountedSkip(p, 2, "number of categories")) != KX_ERROR_SUCCESS) return rc;
    uint32_t n = 0;
    if (KxFilePointerReadExtValue(p, &n) != 0) {
      KX_TRACE_ERROR("KxSiteIndexV7ProcessSite: Failed to read number of filenames.");
      return KX_ERROR_DB_POINTER_READ;
    }
    /* Each filename record takes at least two bytes. */
    KxSiteIndexEntry* e = (uint64_t)n * 2 <= KxFilePointerBytesLeft(p)
                              ? (KxSiteIndexEntry*)KxIndexedPoolAlloc(
                                    b->m_pool, Aligned(sizeof(KxSiteIndexEntry) + (uint64_t)n * 4), NULL)
                              : NULL;
    if (e == NULL) {
      KX_TRACE_ERROR("KxSiteIndexV7ProcessSite: Failed to allocate memory for Site index entry.");
      return KX_ERROR_NOT_ENOUGH_SPACE;
    }
    /* Counts struct and offsets without alignment padding; SavePool compares the sum with its
       limit. */
    b->m_usedMemory += sizeof(KxSiteIndexEntry) + (uint64_t)n * 4;
    e->m_offset = offset;
    e->m_numberOfEntries = n;
    e->m_dbOffsets = n > 0 ? (uint32_t*)(e + 1) : NULL;
    e->m_miscData = NULL;
    /* LoadSortSave uses this count to know how many spilled records to read back, so it goes up
       once per entry created. */
    ++b->m_count;
    for (uint32_t i = 0; i < n; ++i) {
      /* Taken before the length is read, because ReadFilename seeks to this offset and expects the
         length there. */
      e->m_dbOffsets[i] = KxFilePointerGetOffset(p);
      if ((rc = ReadCountedSkip(p, 1, "filename size")) != KX_ERROR_SUCCESS) return rc;
      if ((rc = ReadCountedSkip(p, 2, "filename's number of categories")) != KX_ERROR_SUCCESS) return rc;
    }
  }
  /* The spill is considered only after the whole site has been read, so an entry with unfilled
     offsets is never written. */
  if ((rc = SavePool(b, 1)) != KX_ERROR_SUCCESS)
    KX_TRACE_ERROR("KxSiteIndexV7ProcessSite: Failed to save Site index. iResult = %d", rc);
  return rc;
}

void KxSiteIndexV7StopBuild(KxSiteIndexV7BuildData* b, int error) {
  /* If nothing was spilled, the pool still holds every entry, and both it and the open file are
     left for LoadSortSave. Otherwise the remaining entries are written too and both are released,
     to be opened anew there. */
  if (!error && !b->m_flushed) return; /* kept for the finishing step */
  if (!error && SavePool(b, 0) != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxSiteIndexV7StopBuild: Failed to save Site index.");
  KxIndexedPoolDestroy(b->m_pool);
  b->m_pool = NULL;
  CloseFile(b);
}

/* Writes all 16 header bytes from the start of the file and leaves the position right behind them,
   where the first entry belongs. */
static KX_ERROR_CODE SaveHeader(KxFileHandle* f, uint32_t size, uint32_t crc, uint32_t count) {
  KX_ERROR_CODE rc = KxIndexV7Seek(f, 0, SEEK_SET, "KxSiteIndexV7BuildSaveHeader");
  if (rc == KX_ERROR_SUCCESS &&
      ((rc = KxIndexV7Write32(f, KX_SITE_INDEX_V7_MAGIC)) != 0 || (rc = KxIndexV7Write32(f, size)) != 0 ||
       (rc = KxIndexV7Write32(f, crc)) != 0 || (rc = KxIndexV7Write32(f, count)) != 0))
    KX_TRACE_ERROR("KxSiteIndexV7BuildSaveHeader: Failed to write Site index header.");
  return rc;
}

/* Finishes the build from either state StopBuild leaves: entries still in the pool, or all of them
   in the file. It releases the pool and closes the file on success and on failure alike. */
KX_ERROR_CODE KxSiteIndexV7LoadSortSave(KxSiteIndexV7BuildData* b) {
  char name[KX_INDEX_FILE_NAME_SIZE];
  KX_ERROR_CODE rc = Name(b->m_data, name);
  if (rc == KX_ERROR_SUCCESS && b->m_flushed) {
    rc = KxSiteIndexV7OpenFile(b->m_data, &b->m_file, "r+b", NULL);
    b->m_open = 1;
    if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxSiteIndexV7LoadSortSave: Failed to open Site Index file. iResult = %d.", rc);
    if (rc == KX_ERROR_SUCCESS) rc = NewPool(b, "KxSiteIndexV7LoadSortSave");
    uint32_t length = 0;
    if (rc == KX_ERROR_SUCCESS) rc = KxFileHandleGetFileLength(&b->m_file, &length);
    uint64_t left = length;
    for (uint32_t i = 0; rc == KX_ERROR_SUCCESS && i < b->m_count; ++i) {
      KxSiteIndexEntry* e = NULL;
      rc = LoadEntry(&b->m_file, b->m_pool, &e, NULL, &left);
    }
    if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxSiteIndexV7LoadSortSave: Failed to load Site index data from temp file.");
  }
  if (rc == KX_ERROR_SUCCESS) {
    /* Ascending site offsets are what KxSiteIndexV7Find needs for its binary search. */
    KxIndexedPoolHeapSort(b->m_pool, CompareEntries);
    uint32_t n = KxIndexedPoolIndexSize(b->m_pool), size = 0;
    /* A provisional header reserves the space, since the size is known only after the last entry.
       The position it leaves is where the entries start. */
    rc = SaveHeader(&b->m_file, 0, 0, n);
    for (uint32_t i = 0; rc == KX_ERROR_SUCCESS && i < n; ++i)
      if ((rc = SaveEntry((KxSiteIndexEntry*)KxIndexedPoolAt(b->m_pool, i), &b->m_file, b->m_pointer)) != 0)
        KX_TRACE_ERROR("KxSiteIndexV7BuildSave: Failed to write Site index entry. iResult = %d", rc);
    if (rc == KX_ERROR_SUCCESS && (rc = KxIndexV7Tell(&b->m_file, &size)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("KxSiteIndexV7BuildSave: Failed to get file position.");
    if (rc == KX_ERROR_SUCCESS) rc = SaveHeader(&b->m_file, KxFileHandleAdjustSize(&b->m_file, size), 0, n);
    /* Has to follow the final header, which writes a zero CRC and would overwrite a finished one.
       The 8 is the offset of the CRC field, behind magic and size. */
    if (rc == KX_ERROR_SUCCESS) rc = KxIndexV7WriteCrc(&b->m_file, name, kHeaderSize, 8, "KxSiteIndexV7BuildSave");
    if (rc == KX_ERROR_SUCCESS && b->m_data->m_siteIndex != NULL) b->m_data->m_siteIndex->m_numberOfIndexes = n;
    if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxSiteIndexV7LoadSortSave: Failed to save Site index file.");
  }
  KxIndexedPoolDestroy(b->m_pool);
  b->m_pool = NULL;
  CloseFile(b);
  return rc;
}

/* ---- reuse ---- */

KX_ERROR_CODE KxSiteIndexV7ValidateFiles(KxDatabaseData* data, uint8_t* reuseIndexes) {
  KxFileHandle f;
  uint8_t exists = 0;
  KX_ERROR_CODE rc = KxSiteIndexV7OpenFile(data, &f, "rb", &exists);
  uint32_t size = 0, crc = 0, count = 0;
  int usable = 0;
  if (rc == KX_ERROR_DB_MAGIC_NUMBER || (rc == KX_ERROR_SUCCESS && !exists)) {
    *reuseIndexes = 0;
    rc = KX_ERROR_SUCCESS;
  } else if (rc != KX_ERROR_SUCCESS) {
    KX_TRACE_ERROR("KxSiteIndexV7ValidateFiles: Failed to open Site index file.");
  } else if ((rc = KxIndexV7Read32(&f, &size)) != 0 || (rc = KxIndexV7Read32(&f, &crc)) != 0 ||
             (rc = KxIndexV7Read32(&f, &count)) != 0) {
    KX_TRACE_ERROR("KxSiteIndexV7ValidateFiles: Failed to load Site index file header.");
    *reuseIndexes = 0; /* cut short: rebuild */
    rc = KX_ERROR_SUCCESS;
  } else if ((rc = KxIndexV7Check(&f, size, crc, kHeaderSize, &usable, "KxSiteIndexV7ValidateFiles")) == 0) {
    if (!usable) *reuseIndexes = 0;
    else if (data->m_siteIndex != NULL) data->m_siteIndex->m_numberOfIndexes = count;
  }
  KxFileHandleDestroy(&f);
  return rc;
}

KX_ERROR_CODE KxSiteIndexV7Load(KxDatabaseData* data) {
  KxSiteIndex* x = data->m_siteIndex;
  if (x == NULL) return KX_ERROR_NULL_POINTER;
  /* Earlier contents are dropped first, so the index can be loaded again; pointers to entries
     found before become invalid. */
  KxFreeO(x->m_entries);
  x->m_entries = NULL;
  KxIndexedPoolClear(x->m_miscData);
  KxFileHandle f;
  KX_ERROR_CODE rc = KxSiteIndexV7OpenFile(data, &f, "rb", NULL);
  if (rc != KX_ERROR_SUCCESS) KX_TRACE_ERROR("KxSiteIndexV7Load: Failed to open site index file.");
  uint32_t length = 0;
  if (rc == KX_ERROR_SUCCESS) rc = KxFileHandleGetFileLength(&f, &length);
  if (rc == KX_ERROR_SUCCESS) rc = KxIndexV7Seek(&f, kHeaderSize, SEEK_SET, "KxSiteIndexV7Load");
  uint64_t left = length > kHeaderSize ? length - kHeaderSize : 0;
  uint32_t n = x->m_numberOfIndexes;
  /* The smallest entry has no filenames and takes 4 + 4 + 1 = 9 bytes. A file of 106 bytes leaves
     90 after the header, so a count above 10 is refused before the array is allocated. */
  if (rc == KX_ERROR_SUCCESS && (uint64_t)n * 9 > left) rc = KX_ERROR_READ_FILE;
  if (rc == KX_ERROR_SUCCESS && n > 0 && (x->m_entries = (KxSiteIndexEntry*)KxCallocO(n, sizeof(KxSiteIndexEntry))) == NULL) {
    KX_TRACE_ERROR("KxSiteIndexV7Load: Memory allocation for Site index failed.");
    rc = KX_ERROR_FAILED_ALLOCATION;
  }
  for (uint32_t i = 0; rc == KX_ERROR_SUCCESS && i < n; ++i)
    if ((rc = LoadEntry(&f, x->m_miscData, NULL, &x->m_entries[i], &left)) != KX_ERROR_SUCCESS)
      KX_TRACE_ERROR("KxSiteIndexV7Load: Failed to read Site index entry.");
  KxFileHandleDestroy(&f);
  /* A partly loaded index is not kept: with m_entries back at NULL, lookups return NULL. Pool
     memory already used stays until the next load or the destroy. */
  if (rc != KX_ERROR_SUCCESS) {
    KxFreeO(x->m_entries);
    x->m_entries = NULL;
    x->m_numberOfIndexes = 0;
  }
  return rc;
}

/* Works on the file only; entries already loaded are not released here. */
KX_ERROR_CODE KxSiteIndexV7RemoveIndexFiles(KxDatabaseData* data) {
  char name[KX_INDEX_FILE_NAME_SIZE];
  KX_ERROR_CODE rc = Name(data, name);
  if (rc == KX_ERROR_SUCCESS && (rc = KxIndexV7Remove(name, "KxSiteIndexV7RemoveIndexFiles")) != 0)
    KX_TRACE_ERROR("KxSiteIndexV7RemoveIndexFiles: Failed to remove file %s.", name);
  return rc;
}
