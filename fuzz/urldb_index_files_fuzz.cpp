// liburldb's readers of the files kept beside a database, of the
// embedded-URL, weighted-term, permitted-site, safe-search and category
// sections of a database, and of a custom database file (its CRC stamped
// first, so that the parsing behind it is reached).
// The first input byte picks the reader; the rest is the file (or the
// section): every count they read is bounded by the bytes left before it
// sizes anything.
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "IPRanges/CustomDBIPMap.h"
#include "KxCategoryList.h"
#include "KxCustomDb.h"
#include "KxDatabase.h"
#include "KxDatabaseData.h"
#include "KxDatabaseHandle.h"
#include "KxEmbeddedUrlList.h"
#include "KxHostIndexV7.h"
#include "KxIPIndexV7.h"
#include "KxMTU.h"
#include "KxPermittedSites.h"
#include "KxSiteIndexV7.h"

namespace {

// An open that fails is ignored here, so the reader that follows meets a missing file instead of
// the input.
void Write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return;
  fwrite(data, 1, size, out);
  fclose(out);
}

// Most significant byte first: 0A 00 00 01 gives 0x0A000001. Each byte is widened to 32 bits
// before its shift, since shifting a promoted int by 24 could overflow into the sign bit.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Feeds the input to one of four index readers. `kind` must be 0 to 3, as it subscripts `names`
// unchecked. Only the index file is written: "db" is just the path from which the database data is
// set up. Each branch validates, then loads, then searches, and a failing step skips the later
// ones.
void IndexFile(const std::string& dir, int kind, const uint8_t* data, size_t size) {
  static const char* names[] = {"host.7.byte.dat", "ipindex.7.byte.dat", "ip6index.7.byte.dat",
                                "siteIndex.7.byte.dat"};
  Write(dir + "/" + names[kind], data, size);
  const std::string db = dir + "/db";
  KxDatabaseData d{};
  if (KxDatabaseDataInit(&d, db.c_str()) == nullptr) return;
  d.m_magic = KXDB_MAGIC_NUMBER_V7;
  d.m_version = 7;
  d.m_functionsIndex = 1;
  d.m_hostIndex = KxHostIndexV7Init(&d);
  d.m_ipIndex = KxIPIndexV7Init(&d);
  // Only the site-index reader uses it, and its pool's first chunk is the
  // largest allocation of an input.
  d.m_siteIndex = kind == 3 ? KxSiteIndexV7Init(&d) : nullptr;
  uint8_t reuse = 1;
  if (kind == 0 && KxHostIndexV7ValidateFiles(&d, &reuse) == 0 && KxHostIndexV7Load(&d) == 0) {
    KxFileBufferManagerParams params{4096, 4, 1, 0};
    KxFileBufferManager* cache = KxFileBufferManagerInit(&params, 0);
    KxFileHandle file;
    if (cache != nullptr && KxHostIndexV7OpenFile(&d, &file, nullptr, 0, "rb", nullptr) == 0) {
      KxFileBufferCB cb;
      KxFileBufferCBInit(&cb, cache, 1, &file);
      const KxHostIndexV7HashArrayItem* item = nullptr;
      for (const char* name : {"a", "example.test", "zz"})
        KxHostIndexV7Find(d.m_hostIndex, &cb, &item, name, uint16_t(std::string(name).size()));
      // The control block still holds the last buffer it fetched, which has to go back before the
      // manager that owns it is destroyed.
      if (cb.m_buffer != nullptr) KxFileBufferManagerReleaseBuffer(&cb, cb.m_buffer);
    }
    KxFileHandleDestroy(&file);
    KxFileBufferManagerDestroy(cache);
  } else if ((kind == 1 || kind == 2) && KxIPIndexV7ValidateFiles(&d, &reuse) == 0 && KxIPIndexV7Load(&d) == 0) {
    // The searched address is the file's own first four bytes, so a mutated input can hold the
    // entry it is asked for. ipSize counts 32-bit words, 1 for IPv4 and 4 for IPv6; for IPv6 the
    // other three words stay zero. A file under four bytes searches for zero.
    KxCEIPAddress a{};
    a.ipSize = kind == 1 ? 1 : 4;
    a.ipAddress.u6_addr32[0] = size >= 4 ? Be32(data) : 0;
    uint32_t site = 0;
    KxIPIndexV7Find(d.m_ipIndex, &site, &a);
  } else if (kind == 3 && KxSiteIndexV7ValidateFiles(&d, &reuse) == 0 && KxSiteIndexV7Load(&d) == 0) {
    // The site number comes from the file's first four bytes too, for the same reason.
    KxSiteIndexV7Find(d.m_siteIndex, size >= 4 ? Be32(data) : 0);
  }
  KxDatabaseDataDestroy(&d);
}

// A database holding only a directory, whose entries `ids` all name the
// section, opened through a lookup handle for `load`.
template <typename Load>
void Section(const std::string& dir, std::initializer_list<uint16_t> ids, const uint8_t* data, size_t size,
             Load load) {
  // A directory entry takes 10 bytes: 2 of id, 4 of offset and 4 of length. The section follows
  // the 12-byte header and the directory, so one id puts it at offset 22 and three ids at 42.
  const uint32_t directory = uint32_t(ids.size()) * 10, at = 12 + directory;
  // The directory's length goes into the header's last byte alone, which is enough for the three
  // ids passed at most (30).
  std::string db = {'\x7a', '\xc0', '\xbe', '\x11', 0, 0, 0, 0, 0, 0, 0, char(directory)};
  // Fields are written high byte first. With the single id 304 and a 5-byte section the entry is
  // 01 30, 00 00 00 16, 00 00 00 05. The length is always the true one, so the fuzzer's effort
  // goes into the section and not the directory.
  for (uint16_t id : ids)
    db += {char(id >> 8), char(id), char(at >> 24), char(at >> 16), char(at >> 8), char(at),
           char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
  db.append(reinterpret_cast<const char*>(data), size);
  const std::string path = dir + "/db";
  Write(path, reinterpret_cast<const uint8_t*>(db.data()), db.size());
  auto database = std::make_unique<KxDatabase>();
  auto shared = std::make_unique<KxDatabaseShared>();
  auto perHandle = std::make_unique<KxDatabaseHandleShared>();
  KxDatabaseHandle handle{};
  // The handle and database hold plain pointers into these objects, so all of them must live until
  // `load` returns.
  database->m_shared = shared.get();
  shared->m_data.m_magic = KXDB_MAGIC_NUMBER_V7;
  handle.m_database = database.get();
  handle.m_handle = perHandle.get();
  KxFileHandleCreate(&perHandle->m_dbFile);
  if (KxFileHandleInit(&perHandle->m_dbFile, 0, 0) != nullptr &&
      perHandle->m_dbFile.m_vt.m_Open(perHandle->m_dbFile.m_filePtr, path.c_str(), "rb") == 0)
    load(&handle);
  KxFileHandleDestroy(&perHandle->m_dbFile);
}

// The load result is ignored on purpose of coverage: extraction and copying also run on whatever a
// failed load leaves.
void EmbeddedUrls(KxDatabaseHandle* handle) {
  KxEmbeddedUrlList list;
  KxEmbeddedUrlListInit(&list);
  KxEmbeddedUrlListLoad(&list, handle);
  int32_t start = 0, end = 0;
  const std::string url = "http://a.test/?u=http://b.test/";
  KxEmbeddedUrlListExtract(&list, url.c_str(), uint32_t(url.size()), "a.test", 6, nullptr, &start, &end);
  KxEmbeddedUrlList copy;
  // The copy is destroyed while the original is still in use, so storage shared by mistake would
  // show up as a double free.
  if (KxEmbeddedUrlListCopy(&copy, &list) == 0) KxEmbeddedUrlListDestroy(&copy);
  KxEmbeddedUrlListDestroy(&list);
}

void Mtu(KxDatabaseHandle* handle) {
  KxMTU mtu;
  KxMTUInit(&mtu);
  if (KxMTULoad(&mtu, handle) == 0) {
    char host[] = "a.test", path[] = "/b", full[] = "http://a.test/b";
    KxUrl6 url;
    KxUrl6Init(&url, 0, nullptr, KX_HOST_BYTE_ORDER, KXDB_PROTOCOL_HTTP);
    // The URL keeps pointers to these local arrays, which therefore have to outlive the lookup.
    url.pHostname = host;
    url.pFilename = path;
    url.pFullUrl = full;
    KxUrlInitInternal(&url);
    KxCategoryEx result[4];
    uint32_t count = 0;
    KxMTULookup(&mtu, &url, result, 4, &count);
    // `result` has four elements; a larger count would send a caller past its end.
    if (count > 4) __builtin_trap();
  }
  KxMTUDestroy(&mtu);
}

// One section read as the IPv4, IPv6 and hostname lists in turn.
void PermittedSites(KxDatabaseHandle* handle) {
  KxPermittedSites sites;
  KxPermittedSitesInit(&sites);
  if (KxPermittedSitesLoad(&sites, handle) == 0) {
    KxCEIPAddress a{};
    a.ipSize = 1;
    KxPermittedSitesIPaddressMatch(&sites, &a);
    KxPermittedSitesHostnameMatch(&sites, "a.test", 6);
  }
  KxPermittedSitesDestroy(&sites);
}

void SafeSearch(KxDatabaseHandle* handle) {
  KxSafeSearchData data;
  KxSafeSearchInit(&data);
  KxSafeSearchLoad(&data, handle);
  KxSafeSearchId_t ids[4];
  uint32_t count = 0;
  KxSafeSearchHostnameMatch(&data, "a.test", 6, ids, 4, &count);
  // Buffers this small make longer keys and values in the section run into the size limit passed
  // with them.
  char key[8], value[8];
  int32_t keyLength = 0, valueLength = 0;
  KxSafeSearchInternalGetElement(&data, 1, key, 8, &keyLength, value, 8, &valueLength);
  KxDatabaseSafeSearchInternalGetName(&data, 1, 0, key, 8, &keyLength);
  KxSafeSearchDestroy(&data);
}

// One section read as the entries, priorities and attributes in turn.
void Categories(KxDatabaseHandle* handle) {
  KxCategoryList list;
  KxCategoryListInit(&list);
  KxCategoryListLoad(&list, handle);
  KxCategoryEntry entry;
  KxCategoryListGetCategoryData(&list, &entry, 1);
  KxCategoryListDestroy(&list);
}

void CustomDb(const std::string& dir, const uint8_t* data, size_t size) {
  std::string file(reinterpret_cast<const char*>(data), size);
  if (file.size() >= 10) {
    // The checksum covers everything from byte 10 on and is stored high byte first in bytes 4 to
    // 7: 0x12345678 becomes 12 34 56 78. A file shorter than 10 bytes has no room for this and is
    // passed on unchanged.
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(file.data()) + 10, uInt(file.size() - 10));
    for (int i = 0; i < 4; ++i) file[4 + i] = char(crc >> (24 - 8 * i));
  }
  const std::string path = dir + "/custom.db";
  Write(path, reinterpret_cast<const uint8_t*>(file.data()), file.size());
  KxCustomDb* db = KxCustomDbInit(path.c_str());
  if (db == nullptr) return;
  KxCustomDbLoad(db);
  // The custom IP maps belong to the process, not to `db`: they are swapped in before the lookup
  // and shut down at the end, so that one input's addresses don't reach the next.
  SwapCustomIPMaps();
  char host[] = "www.a.test", filename[] = "b/c";
  KxUrl6 url;
  KxUrl6Init(&url, 0, nullptr, KX_HOST_BYTE_ORDER, KXDB_PROTOCOL_HTTP);
  url.pHostname = host;
  url.pFilename = filename;
  KxUrlInitInternal(&url);
  KxCategoryEx result[4];
  uint32_t count = 0;
  KxCustomDbLookup(db, &url, result, 4, &count);
  if (count > 4) __builtin_trap();
  KxCustomDbDestroy(db);
  ShutdownCustomIPMaps();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  KxDatabaseDataInitFunctionPointers();
  const std::string dir = kxfuzz::ScratchDir() + "/urldb";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A first byte of 26 gives 26 % 11 = 4, the embedded-URL reader with section id 308. A one-byte
  // input is valid and gives an empty file or section.
  const int pick = data[0] % 11;
  if (pick < 4)
    IndexFile(dir, pick, data + 1, size - 1);
  else if (pick < 6)
    Section(dir, {uint16_t(pick == 4 ? 308 : 276)}, data + 1, size - 1, EmbeddedUrls);
  else if (pick == 6)
    Section(dir, {304}, data + 1, size - 1, Mtu);
  else if (pick == 7)
    Section(dir, {274, 310, 279}, data + 1, size - 1, PermittedSites);
  else if (pick == 8)
    Section(dir, {309}, data + 1, size - 1, SafeSearch);
  else if (pick == 9)
    Section(dir, {290, 294, 311}, data + 1, size - 1, Categories);
  else
    CustomDb(dir, data + 1, size - 1);
  // Removes whatever the readers left beside the input as well, so that no input starts from
  // another's files.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
