// liburldb's readers of the files kept beside a database and of the
// embedded-URL section of a database. The first input byte picks the
// reader; the rest is the file (or the section): every count they read is
// bounded by the bytes left before it sizes anything.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "KxDatabase.h"
#include "KxDatabaseData.h"
#include "KxDatabaseHandle.h"
#include "KxEmbeddedUrlList.h"
#include "KxHostIndexV7.h"
#include "KxIPIndexV7.h"
#include "KxSiteIndexV7.h"

namespace {

void Write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return;
  fwrite(data, 1, size, out);
  fclose(out);
}

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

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
  d.m_siteIndex = KxSiteIndexV7Init(&d);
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
      if (cb.m_buffer != nullptr) KxFileBufferManagerReleaseBuffer(&cb, cb.m_buffer);
    }
    KxFileHandleDestroy(&file);
    KxFileBufferManagerDestroy(cache);
  } else if ((kind == 1 || kind == 2) && KxIPIndexV7ValidateFiles(&d, &reuse) == 0 && KxIPIndexV7Load(&d) == 0) {
    KxCEIPAddress a{};
    a.ipSize = kind == 1 ? 1 : 4;
    a.ipAddress.u6_addr32[0] = size >= 4 ? Be32(data) : 0;
    uint32_t site = 0;
    KxIPIndexV7Find(d.m_ipIndex, &site, &a);
  } else if (kind == 3 && KxSiteIndexV7ValidateFiles(&d, &reuse) == 0 && KxSiteIndexV7Load(&d) == 0) {
    KxSiteIndexV7Find(d.m_siteIndex, size >= 4 ? Be32(data) : 0);
  }
  KxDatabaseDataDestroy(&d);
}

// A database holding only a directory and the section.
void EmbeddedUrls(const std::string& dir, uint16_t id, const uint8_t* data, size_t size) {
  std::string db = {'\x7a', '\xc0', '\xbe', '\x11', 0, 0, 0, 0, 0, 0, 0, 10, char(id >> 8), char(id), 0, 0, 0, 22,
                    char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
  db.append(reinterpret_cast<const char*>(data), size);
  const std::string path = dir + "/db";
  Write(path, reinterpret_cast<const uint8_t*>(db.data()), db.size());
  auto database = std::make_unique<KxDatabase>();
  auto shared = std::make_unique<KxDatabaseShared>();
  auto perHandle = std::make_unique<KxDatabaseHandleShared>();
  KxDatabaseHandle handle{};
  database->m_shared = shared.get();
  shared->m_data.m_magic = KXDB_MAGIC_NUMBER_V7;
  handle.m_database = database.get();
  handle.m_handle = perHandle.get();
  KxFileHandleCreate(&perHandle->m_dbFile);
  if (KxFileHandleInit(&perHandle->m_dbFile, 0, 0) != nullptr &&
      perHandle->m_dbFile.m_vt.m_Open(perHandle->m_dbFile.m_filePtr, path.c_str(), "rb") == 0) {
    KxEmbeddedUrlList list;
    KxEmbeddedUrlListInit(&list);
    KxEmbeddedUrlListLoad(&list, &handle);
    int32_t start = 0, end = 0;
    const std::string url = "http://a.test/?u=http://b.test/";
    KxEmbeddedUrlListExtract(&list, url.c_str(), uint32_t(url.size()), "a.test", 6, nullptr, &start, &end);
    KxEmbeddedUrlList copy;
    if (KxEmbeddedUrlListCopy(&copy, &list) == 0) KxEmbeddedUrlListDestroy(&copy);
    KxEmbeddedUrlListDestroy(&list);
  }
  KxFileHandleDestroy(&perHandle->m_dbFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  KxDatabaseDataInitFunctionPointers();
  const std::string dir = std::string(P_tmpdir) + "/urldb_index_fuzz_" + std::to_string(getpid());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const int pick = data[0] % 6;
  if (pick < 4)
    IndexFile(dir, pick, data + 1, size - 1);
  else
    EmbeddedUrls(dir, pick == 4 ? 308 : 276, data + 1, size - 1);
  std::filesystem::remove_all(dir, ec);
  return 0;
}
