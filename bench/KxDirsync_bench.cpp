// Directory agent storage: the file-backed hash table (insert and lookup of
// many keys in the pipeline's 200003 buckets), string writes and reads of the
// data file, and the process figures with a cached value against a refresh
// (which runs "ps").

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "KxDSFile.h"
#include "KxHashTableStorage.h"
#include "KxProcessInfo.h"
#include "TempCwd.h"

namespace {

// Measures the hash table file, string access in the data file and the process figures, each
// storage benchmark on its own file. Counter is the stored value: it writes a constant 1 and reads
// one number back, so the payload is the same for every key. Keys are prepared before timing
// starts. The insert benchmark creates and releases its table in every iteration, while the lookup
// benchmark fills one table beforehand and only searches it in the loop.
class Counter : public KxHashTableStorage::Storable {
 public:
  // The cast fixes the stored type to the one Read takes back; the two must match.
  bool Write(KxDSFile& file) const override { return file.Write(static_cast<KxDSFile::UINT32>(1)); }
  bool Read(KxDSFile& file) override { return file.Read(m_value); }

 private:
  KxDSFile::UINT32 m_value = 0;
};

std::vector<std::string> Keys(std::size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  // The running number keeps the keys distinct: a count of 3 gives user0 to user2.
  for (std::size_t i = 0; i < count; ++i) keys.push_back("user" + std::to_string(i) + "@example.com");
  return keys;
}

void BM_HashTableInsert(benchmark::State& state) {
  kxtest::TempCwd cwd;
  const std::vector<std::string> keys = Keys(static_cast<std::size_t>(state.range(0)));
  Counter value;
  for (auto _ : state) {
    KxHashTableStorage* table = KxHashTableStorage::GetInstance("bench_insert.dat", 200003, true);
    for (const std::string& key : keys) table->Insert(key, value);
    KxHashTableStorage::Release(table);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashTableLookup(benchmark::State& state) {
  kxtest::TempCwd cwd;
  const std::vector<std::string> keys = Keys(static_cast<std::size_t>(state.range(0)));
  Counter value;
  KxHashTableStorage* table = KxHashTableStorage::GetInstance("bench_lookup.dat", 200003, true);
  for (const std::string& key : keys) table->Insert(key, value);
  for (auto _ : state) {
    // Every key was inserted above, so the loop searches for stored keys only and says nothing
    // about the cost of a miss.
    for (const std::string& key : keys) benchmark::DoNotOptimize(table->Lookup(key, value));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  KxHashTableStorage::Release(table);
}

void BM_DSFileStringWrite(benchmark::State& state) {
  kxtest::TempCwd cwd;
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  KxDSFile file;
  file.Open("bench_strings.dat", "wb+");
  for (auto _ : state) {
    // Going back to the start overwrites the same string each time; without it the file would grow
    // with every iteration.
    file.SeekDSFile(0);
    file.Write(text);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DSFileStringRead(benchmark::State& state) {
  kxtest::TempCwd cwd;
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  KxDSFile file;
  file.Open("bench_strings.dat", "wb+");
  file.Write(text);
  std::string back;
  for (auto _ : state) {
    // Writing and reading leave the position behind the string, so each iteration must return to
    // the start to find it again.
    file.SeekDSFile(0);
    file.Read(back);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ProcessMemUsageCached(benchmark::State& state) {
  KxProcessInfo info(1000000);
  for (auto _ : state) benchmark::DoNotOptimize(info.GetProcessMemUsage());
}

void BM_ProcessMemUsageRefresh(benchmark::State& state) {
  KxProcessInfo info(-1);  // every call refreshes
  for (auto _ : state) benchmark::DoNotOptimize(info.GetProcessMemUsage());
}

}  // namespace

BENCHMARK(BM_HashTableInsert)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashTableLookup)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DSFileStringWrite)->Arg(8)->Arg(130)->Arg(4000);
BENCHMARK(BM_DSFileStringRead)->Arg(8)->Arg(130)->Arg(4000);
BENCHMARK(BM_ProcessMemUsageCached);
BENCHMARK(BM_ProcessMemUsageRefresh)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
