/* The version-7 IP indexes: every IPv4 address, IPv4 range and IPv6 address
 * of the site lists as a range (start, end, site offset), split into bins so
 * that ranges of one bin never contain each other and the innermost ranges
 * sit in the first bins. Both families are loaded wholly into memory; a
 * lookup binary-searches bin after bin and takes the first hit.
 *
 * Files "IiN1" (IPv4) and "I6N1" (IPv6), big-endian: magic, size, CRC-32 of
 * the bytes from 12, bin count, then per bin its count and entries.
 *
 * Build and validation run on one thread under the index locks; a loaded
 * index is only read. */
#ifndef KXIPINDEXV7_H
#define KXIPINDEXV7_H

#include "KxDatabaseData.h"
#include "KxFileHandle.h"
#include "KxPool.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_IP4_INDEX_V7_MAGIC 0x49694E31u
#define KX_IP6_INDEX_V7_MAGIC 0x49364E31u

typedef struct KxFilePointer_ KxFilePointer;

/* One range of either family; an IPv4 address is (0, address). Halves:
 * [0] the high 64 bits of the number, [1] the low 64 bits. */
typedef struct KxIPIndexV7Entry_ {
  uint64_t m_startIP[2];
  uint64_t m_endIP[2];
  uint32_t m_siteOffset;
} KxIPIndexV7Entry;

typedef struct KxIPIndexV7Family_ {
  uint32_t m_numberOfBins;
  uint32_t* m_binSizes;
  KxIPIndexV7Entry** m_bins;
} KxIPIndexV7Family;

typedef struct KxIPIndexV7_ {
  KxIPIndexV7Family m_ipv4;
  KxIPIndexV7Family m_ipv6;
} KxIPIndexV7;

typedef struct KxIPIndexV7FamilyBuild_ {
  uint32_t m_marker;
  uint32_t m_count;
  KxIndexedPool* m_pool;
  KxFileHandle m_file;
  uint8_t m_open;
} KxIPIndexV7FamilyBuild;

typedef struct KxIPIndexV7BuildData_ {
  KxIPIndexV7FamilyBuild m_ipv4;
  KxIPIndexV7FamilyBuild m_ipv6;
  uint8_t m_flushed;
  KxDatabaseData* m_data;
} KxIPIndexV7BuildData;

void* KxIPIndexV7Init(KxDatabaseData* data);
void KxIPIndexV7Destroy(void* index);
/* Always 0; *offset is the site of the first range holding the address, or
 * 0. ipSize 1 searches the IPv4 index, any other the IPv6 one. */
KX_ERROR_CODE KxIPIndexV7Find(void* index, uint32_t* offset, const KxCEIPAddress* address);
/* type 1: the IPv6 file; otherwise the IPv4 one. */
KX_ERROR_CODE KxIPIndexV7OpenFile(KxDatabaseData* data, KxFileHandle* file, int type, const char* mode,
                                  uint8_t* exists);
KX_ERROR_CODE KxIPIndexV7ValidateFiles(KxDatabaseData* data, uint8_t* reuseIndexes);
KX_ERROR_CODE KxIPIndexV7Load(KxDatabaseData* data);
KX_ERROR_CODE KxIPIndexV7RemoveIndexFiles(KxDatabaseData* data);

KX_ERROR_CODE KxIPIndexV7StartBuild(KxIPIndexV7BuildData* build, KxDatabaseData* data);
KX_ERROR_CODE KxIPIndexV7ProcessHost(KxIPIndexV7BuildData* build, KxFilePointer* pointer);
KX_ERROR_CODE KxIPIndexV7FinishHost(KxIPIndexV7BuildData* build, uint32_t siteOffset);
void KxIPIndexV7StopBuild(KxIPIndexV7BuildData* build, int error);
KX_ERROR_CODE KxIPIndexV7LoadSortSave(KxIPIndexV7BuildData* build);

/* Sort order of the build: end ascending, then the narrower range first. */
int KxIPIndexV7BuildCompareFunc(const void* left, const void* right);

#ifdef __cplusplus
}
#endif

#endif
