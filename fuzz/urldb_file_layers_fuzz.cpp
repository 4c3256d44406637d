// liburldb's file layers over a file made from the input: the file pointer's
// compact counts and big-endian readers, and the same bytes read back through
// the enciphered file (as a stored database file would be).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "KxEncryptedFile.h"
#include "KxFileHandle.h"
#include "KxFilePointer.h"

namespace {

std::string WriteInput(const uint8_t* data, size_t size) {
  std::string path = std::string(P_tmpdir) + "/urldb_fuzz_" + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(data, 1, size, f);
  fclose(f);
  return path;
}

void ReadAll(const std::string& path, uint8_t encrypted, size_t size) {
  KxFileHandle* h = KxFileHandleInit(nullptr, 1024, encrypted);
  if (h == nullptr) return;
  if (h->m_vt.m_Open(h->m_filePtr, path.c_str(), "rb") == 0) {
    KxFilePointer* p = KxFilePointerInit(h, 0, nullptr);
    if (p != nullptr && KxFilePointerSeek(p, 0) == 0) {
      uint32_t v32;
      uint64_t v64;
      // Every read consumes at least one byte or fails: the loop is bounded.
      for (size_t steps = 0; steps <= size; ++steps) {
        int rc = (steps % 3 == 0)   ? KxFilePointerReadExtValue(p, &v32)
                 : (steps % 3 == 1) ? KxFilePointerReadULong(p, &v32)
                                    : KxFilePointerReadUInt64(p, &v64);
        if (rc != 0) break;
      }
    }
    KxFilePointerDestroy(p);
    uint32_t length = 0;
    if (KxFileHandleGetFileLength(h, &length) == 0 && length > size + 8) __builtin_trap();
    h->m_vt.m_CRC32Check(h->m_filePtr, 0);
  }
  KxFileHandleDestroy(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string path = WriteInput(data, size);
  ReadAll(path, 0, size);
  ReadAll(path, 1, size);
  std::remove(path.c_str());
  return 0;
}
