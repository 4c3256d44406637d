// liburldb's zlib-chunked reader over a file made from the input: every
// length it reads from the file is bounded before it sizes a buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "KxFile.h"
#include "KxGzipFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string path = std::string(P_tmpdir) + "/urldb_gzip_fuzz_" + std::to_string(getpid());
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return 0;
  fwrite(data, 1, size, out);
  fclose(out);
  KxFile f;
  KxFileInit(&f);
  if (KxFileOpen(&f, path.c_str(), "rb") == 0) {
    KxGzipFile z;
    KxGzipFileInit(&z, &f);
    uint8_t buf[4096];
    // Each chunk consumes at least its 8 length bytes: the loop is bounded.
    while (KxGzipFileRead(&z, buf, sizeof buf) > 0) {
    }
    KxGzipFileDestroy(&z);
  }
  KxFileDestroy(&f);
  std::remove(path.c_str());
  return 0;
}
