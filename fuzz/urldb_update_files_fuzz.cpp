// liburldb's readers of the files a database object loads by name: a
// real-time update (its header; a version-6 update whole, header and
// expression list) and the info file beside a database. The first input byte
// picks; the rest is the file. (A version-7 update's index build is the index
// builder's, fuzzed through its files; its fixed-size pools exceed the
// per-input allocation budget.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "KxCategorizationEngine.h"
#include "KxDatabaseIndex.h"
#include "KxRTU.h"

// The sanitizer's quarantine of freed memory: 32 MiB instead of 256. An
// input frees far less, so a use after free within an input is still caught;
// with 256 MiB every allocation came from cold memory, page faults included,
// and that was most of the time an input took.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

namespace {

void Write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return;
  fwrite(data, 1, size, out);
  fclose(out);
}

// Plain files by default, as the internal integration reads them.
void StartEngine() {
  static bool started = false;
  if (started) return;
  started = true;
  KxCategorizationEngineInitParams p{};
  p.m_integrationType = KX_INTERNAL_INTEGRATION;
  p.m_disableBufferManager = KX_UNENCRYPTED_DATABASE_MARK;
  p.m_tpsWindowSize = 1000;
  p.m_maxIndexMemory = 300;
  p.m_disableStatistics = 1;
  // The fewest buffers the engine takes: a cache's hash table is sized for
  // its buffer limit (400k buckets at the defaults) when its first page is
  // read; a file of 64 KiB at most needs few buffers.
  p.m_maxDbBuffers = 16;
  p.m_maxDbBuffersForSwap = 16;
  p.m_maxHostIndexBuffers = 1000;
  p.m_maxHostIndexBuffersForSwap = 500;
  KxCategorizationEngineInit(&p);
}

void Update(const std::string& path, const uint8_t* data, size_t size) {
  char text[32];
  KxRTUGetFileVersion(path.c_str(), text, sizeof text);
  if (size < 4 || data[0] != 0x01 || data[1] != 0x19 || data[2] != 0x19 || data[3] != 0x60) return;
  KxRTU* rtu = KxRTUInit(path.c_str());
  if (rtu == nullptr) return;
  if (KxRTULoad(rtu) == 0) KxRTUGetVersion(rtu, text, sizeof text);
  KxRTUDestroy(rtu);
}

void InfoFile(const std::string& path) {
  uint32_t version = 0;
  uint16_t year = 0, month = 0, day = 0, indexVersion = 0;
  KxDatabaseLoadInfoFromFile(path.c_str(), &version, &year, &month, &day, &indexVersion);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  StartEngine();
  // One file in the process's scratch directory, rewritten per input.
  static const std::string path = kxfuzz::ScratchDir() + "/file.dat";
  Write(path, data + 1, size - 1);
  if (data[0] % 2 == 0)
    Update(path, data + 1, size - 1);
  else
    InfoFile(path);
  return 0;
}
