/* The version-7 site index: for each site offset, the offsets of the site's
 * HTTP filename records in the database, and for sites with 10 or more
 * filenames the ranges that say which filenames are prefixes of which, so a
 * lookup finds the longest matching filename after one binary search.
 * Loaded wholly into memory.
 *
 * File "SiN2", big-endian: magic, size, CRC-32 of the bytes from 16, entry
 * count, then the entries ascending by site offset: site offset, n, n
 * offsets, range count and ranges (index, parent, start, end), each range
 * field 1, 2 or 4 bytes wide as n is below 255, up to 65534, or more.
 *
 * Build on one thread; a loaded index is only read. */
#ifndef KXSITEINDEXV7_H
#define KXSITEINDEXV7_H

#include "KxDatabaseData.h"
#include "KxFileHandle.h"
#include "KxPool.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_SITE_INDEX_V7_MAGIC 0x53694E32u
enum { KX_SITE_INDEX_RANGE_MIN_FILENAMES = 10 };

typedef struct KxFilePointer_ KxFilePointer;

typedef struct KxSiteIndexEntryDataLow_ {
  uint8_t m_index, m_parentID, m_start, m_end;
} KxSiteIndexEntryDataLow;
typedef struct KxSiteIndexEntryDataMid_ {
  uint16_t m_index, m_parentID, m_start, m_end;
} KxSiteIndexEntryDataMid;
typedef struct KxSiteIndexEntryDataHi_ {
  uint32_t m_index, m_parentID, m_start, m_end;
} KxSiteIndexEntryDataHi;

typedef struct KxSiteIndexEntryData_ {
  uint32_t m_numberOfEntries;
  void* m_entries; /* Low, Mid or Hi ranges by the entry's width */
} KxSiteIndexEntryData;

struct KxSiteIndexEntry_ {
  uint32_t m_offset;
  uint32_t m_numberOfEntries;
  uint32_t* m_dbOffsets;
  KxSiteIndexEntryData* m_miscData;
};

struct KxSiteIndex_ {
  uint32_t m_numberOfIndexes;
  KxSiteIndexEntry* m_entries;
  KxIndexedPool* m_miscData;
};

typedef struct KxSiteIndexV7BuildData_ {
  KxIndexedPool* m_pool;
  KxFileHandle m_file;
  uint8_t m_open;
  uint64_t m_usedMemory;
  uint32_t m_count;
  uint8_t m_flushed;
  KxDatabaseData* m_data;
  KxFilePointer* m_pointer;
} KxSiteIndexV7BuildData;

/* Range field width for an entry of n filenames: 1, 2 or 4. */
uint32_t KxSiteIndexV7Width(uint32_t n);

KxSiteIndex* KxSiteIndexV7Init(KxDatabaseData* data);
void KxSiteIndexV7Destroy(KxSiteIndex* index);
KxSiteIndexEntry* KxSiteIndexV7Find(KxSiteIndex* index, uint32_t offset);
KX_ERROR_CODE KxSiteIndexV7OpenFile(KxDatabaseData* data, KxFileHandle* file, const char* mode, uint8_t* exists);
KX_ERROR_CODE KxSiteIndexV7ValidateFiles(KxDatabaseData* data, uint8_t* reuseIndexes);
KX_ERROR_CODE KxSiteIndexV7Load(KxDatabaseData* data);
KX_ERROR_CODE KxSiteIndexV7RemoveIndexFiles(KxDatabaseData* data);

KX_ERROR_CODE KxSiteIndexV7StartBuild(KxSiteIndexV7BuildData* build, KxDatabaseData* data);
KX_ERROR_CODE KxSiteIndexV7ProcessSite(KxSiteIndexV7BuildData* build, KxFilePointer* pointer, uint32_t offset);
void KxSiteIndexV7StopBuild(KxSiteIndexV7BuildData* build, int error);
KX_ERROR_CODE KxSiteIndexV7LoadSortSave(KxSiteIndexV7BuildData* build);

#ifdef __cplusplus
}
#endif

#endif
