/* The version-7 host index: for every host name, domain and top-level-domain
 * entry of the site lists, the offset of its name record, its site's offset
 * and its kind, keyed by the 32-bit string hash of the name. A file of
 * 4096-byte sectors, each a sorted run of hash items with a little index of
 * item offsets; a table of (lowest, highest) hash per sector is kept in
 * memory, and a lookup reads one sector through the host-index page cache.
 *
 * File "HiN2": a 4096-byte header (magic, size, host count, CRC-32 of the
 * bytes from 28, sector size, sector count, table offset; big-endian), the
 * sectors, then the sector table (big-endian pairs). Sector contents are
 * little-endian: "12", item count, item offsets, then the items (hash,
 * record count, records of name offset, site offset, kind).
 *
 * A hash carried by more than 340 names cannot fit a sector and fails the
 * build with 82. Build on one thread; lookups only read. */
#ifndef KXHOSTINDEXV7_H
#define KXHOSTINDEXV7_H

#include "KxDatabaseData.h"
#include "KxFileHandle.h"
#include "KxPool.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_HOST_INDEX_V7_MAGIC 0x48694E32u
enum {
  KX_HOST_INDEX_V7_SECTOR = 4096,
  KX_HOST_INDEX_V7_HEADER = 4096,
  KX_HOST_INDEX_V7_MAX_RECORDS = 340,
  KX_HOST_KIND_HOSTNAME = 0,
  KX_HOST_KIND_DOMAIN = 1,
  KX_HOST_KIND_TLD = 2
};

typedef struct KxFilePointer_ KxFilePointer;

typedef struct KxHostIndexV7FileSectorIndexHdr_ {
  uint32_t m_lowHash;
  uint32_t m_highHash;
} KxHostIndexV7FileSectorIndexHdr;

typedef struct KxHostIndexV7_ {
  uint32_t m_sectorSize;
  uint32_t m_numberOfSectors;
  uint32_t m_hostStartOffset;
  uint32_t m_hostCount;
  uint32_t m_sectorIndexOffset;
  KxHostIndexV7FileSectorIndexHdr* m_sectorIndex;
} KxHostIndexV7;

/* A hash item as it lies in a sector (little-endian); read its fields with
 * the accessors below. */
typedef struct KxHostIndexV7HashArrayItem_ KxHostIndexV7HashArrayItem;

typedef struct KxHostIndexV7Record_ {
  uint32_t m_hostOffset;
  uint32_t m_siteOffset;
  uint32_t m_host;
} KxHostIndexV7Record;

typedef struct KxHostIndexV7BuildData_ {
  uint32_t m_marker;
  uint32_t m_count;
  uint32_t m_sectorSize;
  uint32_t m_estimatedIndexSize;
  uint8_t m_flushed;
  KxIndexedPool* m_pool;
  uint32_t m_indexPoolChunkNum;
  KxFileHandle m_file;
  uint8_t m_open;
  uint32_t m_tempFileCount;
  KxDatabaseData* m_data;
  /* the sector table being written */
  KxHostIndexV7FileSectorIndexHdr* m_table;
  uint32_t m_tableCount;
} KxHostIndexV7BuildData;

void* KxHostIndexV7Init(KxDatabaseData* data);
void KxHostIndexV7Destroy(void* index);
void KxHostIndexV7Stat(KxDatabaseData* data);
/* `temp` (256 bytes) non-null: opens run file `tempNumber` instead. */
KX_ERROR_CODE KxHostIndexV7OpenFile(KxDatabaseData* data, KxFileHandle* file, char* temp, uint32_t tempNumber,
                                    const char* mode, uint8_t* exists);
KX_ERROR_CODE KxHostIndexV7ValidateFiles(KxDatabaseData* data, uint8_t* reuseIndexes);
KX_ERROR_CODE KxHostIndexV7Load(KxDatabaseData* data);
/* *item is the hash item for the name's hash (valid while `control` holds
 * its page), or null. 0, or 91/92 when the page cache cannot serve. */
KX_ERROR_CODE KxHostIndexV7Find(void* index, KxFileBufferCB* control, const KxHostIndexV7HashArrayItem** item,
                                const char* hostname, uint16_t hostnameLength);
uint32_t KxHostIndexV7ItemHash(const KxHostIndexV7HashArrayItem* item);
uint32_t KxHostIndexV7ItemCount(const KxHostIndexV7HashArrayItem* item);
KxHostIndexV7Record KxHostIndexV7ItemRecord(const KxHostIndexV7HashArrayItem* item, uint32_t i);
KX_ERROR_CODE KxHostIndexV7RemoveIndexFiles(KxDatabaseData* data);

KX_ERROR_CODE KxHostIndexV7StartBuild(KxHostIndexV7BuildData* build, KxDatabaseData* data);
KX_ERROR_CODE KxHostIndexV7ProcessHost(KxHostIndexV7BuildData* build, KxFilePointer* pointer);
KX_ERROR_CODE KxHostIndexV7FinishHost(KxHostIndexV7BuildData* build, uint32_t siteOffset);
void KxHostIndexV7StopBuild(KxHostIndexV7BuildData* build, int error);
KX_ERROR_CODE KxHostIndexV7LoadSortSave(KxHostIndexV7BuildData* build);

int KxHostIndexV7BuildCompareFunc(const void* left, const void* right);

#ifdef __cplusplus
}
#endif

#endif
