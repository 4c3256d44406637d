// liburldb's DES-chunked and zlib-chunked readers over a file made from the
// input: every length they read from the file is bounded before it sizes a
// buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "KxDesFile.h"
#include "KxFile.h"
#include "KxGzipFile.h"

namespace {

// Each chunk consumes at least its 8 length bytes: the loops are bounded.
template <typename Reader, typename Init, typename Read, typename Destroy>
void ReadAll(const std::string& path, size_t size, Init init, Read read, Destroy destroy) {
  KxFile f;
  KxFileInit(&f);
  if (KxFileOpen(&f, path.c_str(), "rb") == 0) {
    Reader r;
    init(&r, &f);
    uint8_t buf[4096];
    for (size_t steps = 0; steps <= size && read(&r, buf, sizeof buf) > 0; ++steps) {
    }
    destroy(&r);
  }
  KxFileDestroy(&f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string path = std::string(P_tmpdir) + "/urldb_chunked_fuzz_" + std::to_string(getpid());
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return 0;
  fwrite(data, 1, size, out);
  fclose(out);
  ReadAll<KxDesFile>(
      path, size, [](KxDesFile* d, KxFile* f) { KxDesFileInit(d, f, 0, nullptr); }, KxDesFileRead, KxDesFileDestroy);
  ReadAll<KxGzipFile>(path, size, KxGzipFileInit, KxGzipFileRead, KxGzipFileDestroy);
  std::remove(path.c_str());
  return 0;
}
