// MB/s of liburldb's file CRC-32 over a 100 MB file, plain and enciphered.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KxChecksum.h"
#include "KxEncryptedFile.h"
#include "KxFile.h"
#include "KxFileHandle.h"

namespace {

// Writes a 100 MB patterned temporary file through a file handle, reopens it with the same
// encryption flag and times the handle's CRC call on it. Both benchmarks go through Run and differ
// only in that flag. Writing, opening and removing the file stay outside the timed loop.
const uint32_t kSize = 100u * 1024 * 1024;

std::string TempName(const char* tag) {
  return std::string(P_tmpdir) + "/urldb_bench_" + tag + "_" + std::to_string(getpid());
}

// Writes kSize bytes through a handle (plain or enciphered).
void MakeFile(const std::string& path, uint8_t encrypted) {
  KxFileHandle* h = KxFileHandleInit(nullptr, 32768, encrypted);
  h->m_vt.m_Open(h->m_filePtr, path.c_str(), "wb");
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 17);
  // kSize is exactly 100 blocks of 1 MiB. A size that is not a multiple of the block would be
  // rounded up in the file, and the byte rate computed from kSize would no longer match it.
  for (uint32_t done = 0; done < kSize; done += (uint32_t)block.size())
    h->m_vt.m_WriteExactly(h->m_filePtr, block.data(), (uint32_t)block.size());
  KxFileHandleDestroy(h);
}

void Run(benchmark::State& state, uint8_t encrypted) {
  const std::string path = TempName(encrypted ? "enc" : "plain");
  MakeFile(path, encrypted);
  KxFileHandle* h = KxFileHandleInit(nullptr, 32768, encrypted);
  h->m_vt.m_Open(h->m_filePtr, path.c_str(), "rb");
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = h->m_vt.m_CRC32Check(h->m_filePtr, 0);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
  KxFileHandleDestroy(h);
  std::remove(path.c_str());
}

void BM_Crc32File(benchmark::State& state) { Run(state, 0); }
void BM_Crc32EncFile(benchmark::State& state) { Run(state, 1); }

BENCHMARK(BM_Crc32File)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32EncFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
