// liburldb's DES-chunked reader over a file made from the input: stored and
// data lengths come from the file and are bounded before any allocation.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "KxDesFile.h"
#include "KxFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string path = std::string(P_tmpdir) + "/urldb_des_fuzz_" + std::to_string(getpid());
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return 0;
  fwrite(data, 1, size, out);
  fclose(out);
  KxFile f;
  KxFileInit(&f);
  if (KxFileOpen(&f, path.c_str(), "rb") == 0) {
    KxDesFile des;
    KxDesFileInit(&des, &f, 0, nullptr);
    uint8_t buf[4096];
    // Each chunk consumes at least its 8 length bytes: the loop is bounded.
    for (size_t steps = 0; steps <= size && KxDesFileRead(&des, buf, sizeof buf) > 0; ++steps) {
    }
    KxDesFileDestroy(&des);
  }
  KxFileDestroy(&f);
  std::remove(path.c_str());
  return 0;
}
