// liburldb's readers of site records of the older layout: category lists,
// address lists, and the host and file-name searches. The first input byte
// picks the reader; the rest is the record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "KxDatabaseV6Lookup.h"
#include "KxFileHandle.h"
#include "KxFilePointer.h"

// Bit 0 of the first byte sets the URL's protocol and the remaining bits pick the reader: 0x07
// gives protocol 2 and 3 % 5 = 3, the host search followed by the file-name search.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const std::string path = std::string(P_tmpdir) + "/urldb_site_records_fuzz_" + std::to_string(getpid());
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return 0;
  fwrite(data + 1, 1, size - 1, out);
  fclose(out);
  KxFileHandle* h = KxFileHandleInit(nullptr, 0, 0);
  if (h != nullptr && h->m_vt.m_Open(h->m_filePtr, path.c_str(), "rb") == 0) {
    KxFilePointer* p = KxFilePointerInit(h, 0, nullptr);
    if (p != nullptr && KxFilePointerSeek(p, 0) == 0) {
      char host[] = "shop.example", file[] = "docs/a", full[] = "http://shop.example/docs/a";
      KxUrl6 url{};
      url.ipAddress.ipSize = 1;
      url.protocol = data[0] & 1 ? 2 : 1;
      url.pHostname = host;
      // The lengths leave out the terminating NUL, so "shop.example" counts 12.
      url.hostnameLen = sizeof host - 1;
      url.pFilename = file;
      url.filenameLen = sizeof file - 1;
      url.pFullUrl = full;
      url.fullurlLen = sizeof full - 1;
      KxCategoryEx categories[8];
      uint32_t count = 0;
      switch ((data[0] >> 1) % 5) {
        case 0:
          KxDatabaseReadCategoryList(nullptr, p, categories, 8, &count);
          // A count above the capacity passed in would mean entries beyond the array.
          if (count > 8) __builtin_trap();
          break;
        case 1:
          KxDatabaseSkipCategoryList(p);
          break;
        case 2:
          KxDatabaseSkipIPs(nullptr, p);
          break;
        case 3:
          // The order follows the record: only after a host match (1) is the category list
          // skipped, which brings the pointer to the file names.
          if (KxDatabaseFindHostname(nullptr, &url, p, nullptr) == 1 && KxDatabaseSkipCategoryList(p) == 0)
            KxDatabaseFindFilename(nullptr, &url, p, MIN_INDEXING_FILENAME_COUNT);
          break;
        default:
          // Searches for file names from the record's first byte, so this parser is reached
          // without a matching host before it.
          KxDatabaseFindFilename(nullptr, &url, p, MIN_INDEXING_FILENAME_COUNT);
      }
    }
    // The pointer reads through the handle, so it goes first, then the open file, then the handle.
    KxFilePointerDestroy(p);
    h->m_vt.m_Close(h->m_filePtr);
  }
  if (h != nullptr) KxFileHandleDestroy(h);
  std::remove(path.c_str());
  return 0;
}
