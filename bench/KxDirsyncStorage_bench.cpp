// Directory agent storage: a snapshot written and read back with lookups in
// random order, the carry-over of unchanged records into a new snapshot, the
// LDIF writer with one flush per record against one per piece, and the
// duplicate e-mail path. Records come from the generated test directory.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "DirectoryFixture.h"
#include "KxDASDSStorage.h"
#include "KxDSLDAPRecord.h"
#include "KxFile.h"
#include "KxHashTableStorage.h"
#include "TempCwd.h"

namespace {

// Times the directory agent's storage on record sets that are built once per requested size and
// then shared by the benchmarks. Users turns generated entries into records and WriteSnapshot
// stores them under the hash of their GUID. The benchmarks look them up, copy them to a second
// snapshot, write them as LDIF or check their addresses. The sets are kept without a lock, which
// holds because every benchmark here runs on one thread.
typedef std::vector<std::unique_ptr<KxDSLDAPRecord>> Records_t;

// Control characters and bytes from 0x7F up count as binary, so a tab or the UTF-8 form of an
// accented letter makes the whole value binary; an empty value is not.
bool Binary(const std::string& value) {
  for (unsigned char c : value)
    if (c < 0x20 || c >= 0x7F) return true;
  return false;
}

// The users of a generated directory as records; every hundredth shares the
// address of the one before.
const Records_t& Users(int n) {
  static std::map<int, Records_t> cache;
  // operator[] makes an empty set on the first call for n. Map nodes do not move, so references
  // handed out earlier stay valid when another size is added.
  Records_t& records = cache[n];
  if (!records.empty()) return records;
  std::string previousMail;
  int i = 0;
  for (const kxtest::FixtureEntry& entry : kxtest::GenerateDirectory(n, 8, 1)) {
    auto record = std::make_unique<KxDSLDAPRecord>("bench");
    record->AddValue("dn", entry.dn, Binary(entry.dn), false, false);
    bool user = false;
    for (const auto& [name, values] : entry.attributes)
      for (const std::string& value : values) {
        user = user || (name == "objectClass" && value == "user");
        record->AddValue(name, value, Binary(value), false, false);
      }
    // Tested after all attributes are added, since the object class may come at any position.
    // Skipped entries do not advance i, so the set can be smaller than n.
    if (!user || !record->HasGUID()) continue;
    record->AddValue("objectClass", "User", false, false, false);
    const std::string mail = (++i % 100 == 0 && !previousMail.empty()) ? previousMail
                                                                       : "user" + std::to_string(i) + "@corp.example";
    record->AddValue("mail", mail, false, false, false);
    previousMail = mail;
    records.push_back(std::move(record));
  }
  return records;
}

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  // The second field of statm counts pages, hence the factor; if the file cannot be opened, the
  // result is 0.
  return resident * sysconf(_SC_PAGESIZE);
}

void WriteSnapshot(const Records_t& records, const std::string& file) {
  KxDASDSStorage::DSData data;
  data.Open(file, "wb+");
  for (const auto& r : records) data.AddRecord(StringHash(r->GetGUID()), *r);
  data.Save();
}

void BM_SnapshotRoundTrip(benchmark::State& state) {
  const Records_t& records = Users(static_cast<int>(state.range(0)));
  kxtest::TempCwd cwd;
  std::vector<std::string> keys;
  for (const auto& r : records) keys.push_back(r->GetGUID());
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  long bytesPerRecord = 0;
  for (auto _ : state) {
    WriteSnapshot(records, "snap.dat");
    const long before = ResidentBytes();
    KxDASDSStorage::DSData data;
    data.Open("snap.dat", "rb+");
    // Growth during Open alone, spread over the records: 16384 more bytes for 1000 records give
    // 16, as the division drops the fraction. The last iteration's figure is reported.
    bytesPerRecord = (ResidentBytes() - before) / static_cast<long>(records.size());
    for (const std::string& key : keys) {
      const KxDASLDAPHashTable::HashCode_t hash = StringHash(key);
      for (const auto& item : *data.GetBucket(hash, false)) {
        // Items with another hash are passed over without loading their record. Equal hashes can
        // still belong to different GUIDs, so the loaded record's GUID decides.
        if (item.m_tHash != hash) continue;
        KxDSLDAPRecord copy;
        data.LoadRecord(item.m_tOffset, &copy);
        if (copy.GetGUID() == key) break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(records.size()));
  state.counters["index_bytes_per_record"] = static_cast<double>(bytesPerRecord);
}
BENCHMARK(BM_SnapshotRoundTrip)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Every record of the previous snapshot loaded and appended to a new one.
void BM_CarryOver(benchmark::State& state) {
  const Records_t& records = Users(static_cast<int>(state.range(0)));
  kxtest::TempCwd cwd;
  WriteSnapshot(records, "snap.dat");
  for (auto _ : state) {
    KxDASDSStorage::DSData previous, next;
    previous.Open("snap.dat", "rb+");
    next.Open("next.dat", "wb+");
    KxDASLDAPHashTable& table = previous.Table();
    for (KxDASLDAPHashTable::HashCode_t b = 0; b < table.GetBucketCount(); ++b) {
      if (!table.BucketAt(b)) continue;
      for (const auto& item : *table.BucketAt(b)) {
        KxDSLDAPRecord copy;
        previous.LoadRecord(item.m_tOffset, &copy);
        // The stored hash is reused, which spares hashing the GUID again; it is the value
        // WriteSnapshot computed.
        next.AddRecord(item.m_tHash, copy);
      }
    }
    next.Save();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(records.size()));
}
BENCHMARK(BM_CarryOver)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A file that flushes after every write: the writer's former behaviour.
class FlushingFile : public KxFile {
 public:
  ssize_t Write(const char* buffer, size_t bytes) override {
    const ssize_t n = KxFile::Write(buffer, bytes);
    KxFile::Flush();
    return n;
  }
};

void BM_LdifAdd(benchmark::State& state) {
  const Records_t& records = Users(static_cast<int>(state.range(0)));
  kxtest::TempCwd cwd;
  for (auto _ : state) {
    // The second argument picks the subclass, whose override is reached through the base pointer.
    // Both kinds also get the flush per record below.
    std::unique_ptr<KxFile> file = state.range(1) ? std::make_unique<FlushingFile>() : std::make_unique<KxFile>();
    file->Open(KxPath("out.ldif"), "wb+");
    for (const auto& r : records) {
      r->SaveLDIFAdd(file.get());
      KxDSLDAPRecord::Flush(file.get());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(records.size()));
  state.SetLabel(state.range(1) ? "flush per piece" : "flush per record");
}
BENCHMARK(BM_LdifAdd)->Args({1000, 0})->Args({1000, 1})->Args({100000, 0})->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_DuplicateEmail(benchmark::State& state) {
  const Records_t& records = Users(static_cast<int>(state.range(0)));
  kxtest::TempCwd cwd;
  for (auto _ : state) {
    KxHashTableStorage* table = KxHashTableStorage::GetInstance("dupmail.dat", 200003, true);
    // All addresses go in before the first validity check, so record 99 is judged with record 100,
    // which shares its address, already entered.
    for (const auto& r : records) r->EmailToHashtable(table);
    int valid = 0;
    for (const auto& r : records) valid += r->IsValid(nullptr, table);
    benchmark::DoNotOptimize(valid);
    KxHashTableStorage::Release(table);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(records.size()));
}
BENCHMARK(BM_DuplicateEmail)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
