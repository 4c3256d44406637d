/*
 * Exercises the snapshot storage on two levels: the data file alone, compared byte by byte, and
 * the storage as a run uses it. The storage tests mostly follow one cycle: Open, records taken
 * with CreateNewRecord or GetRecord and handed back through DestroyRecord, then Close, after which
 * the file is read from disk. Both fixtures share one base, and the second also demands that no
 * record is still out when a test ends.
 */
#include "KxDASDSStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <unordered_map>

#include "DirsyncStorageFixture.h"
#include "EventLogCapture.h"
#include "KxFileSystem.h"
#include "WaitFor.h"

namespace {

using kxtest::BuildRecord;
using kxtest::FillRecord;

// Builds expected bytes from 32-bit fields, most significant byte first, so 24 becomes 00 00 00 18
// on any host. A file header has six such fields, an index entry two.
std::string SnapHeader(std::initializer_list<std::uint32_t> fields) {
  std::string bytes;
  for (std::uint32_t f : fields)
    for (int i = 3; i >= 0; --i) bytes += static_cast<char>(f >> (8 * i) & 0xFF);
  return bytes;
}

class KxDASDSDataTest : public kxtest::DirsyncStorageFixture {};

TEST_F(KxDASDSDataTest, HeadersOfEmptyAndOneRecordFiles) {
  // Each size is below the 24 bytes of a header, so Open takes the file as empty and replaces its
  // content instead of failing.
  for (std::size_t size : {0, 5, 23}) {
    kxtest::WriteFile("short.dat", std::string(size, 'x'));
    KxDASDSStorage::DSData data;
    ASSERT_TRUE(data.Open("short.dat", "rb+"));
    data.Close();
    EXPECT_EQ(SnapHeader({1, 0, 0, 1, 0, 0}), Slurp("short.dat"));
  }
  {
    KxDASDSStorage::DSData data;
    ASSERT_TRUE(data.Open("missing.dat", "wb+"));
    EXPECT_EQ(SnapHeader({1, 0, 0, 1, 0, 0}), Slurp("missing.dat"));
    EXPECT_FALSE(data.Open("missing.dat", "wb+"));
    EXPECT_TRUE(capture.Contains("DS file is already open"));
    ASSERT_TRUE(data.Save());
  }
  EXPECT_EQ(SnapHeader({1, 0, 0, 1, 24, 0}), Slurp("missing.dat"));

  // A 40-byte body: mark, five attribute and value pairs of 7 bytes, end.
  auto record = BuildRecord({{"dn", "d"}, {"objectGUID", "g"}, {"cn", "c"}});
  {
    KxDASDSStorage::DSData data;
    ASSERT_TRUE(data.Open("one.dat", "wb+"));
    ASSERT_TRUE(data.AddRecord(0x1234, *record));
    ASSERT_TRUE(data.Save());
  }
  const std::string bytes = Slurp("one.dat");
  const std::uint32_t body = 40;
  // Bodies follow the header and the index follows the bodies, so the index of this file starts at
  // 24 + 40 = 64 and, with one 8-byte entry of hash and body offset, ends at 72.
  const std::uint32_t index = 24 + body;
  EXPECT_EQ(SnapHeader({1, 1, index, 101, index + 8, 3}), bytes.substr(0, 24));
  EXPECT_EQ(SnapHeader({0x1234, 24}), bytes.substr(index, 8));
  KxDASDSStorage::DSData reread;
  ASSERT_TRUE(reread.Open("one.dat", "rb+"));
  KxDSLDAPRecord loaded;
  ASSERT_TRUE(reread.LoadRecord(24, &loaded));
  EXPECT_EQ("g", loaded.GetGUID());
}

TEST_F(KxDASDSDataTest, BucketCountsHashesAndNames) {
  const std::pair<std::uint32_t, std::uint32_t> counts[] = {{100, 101},       {101, 1009},      {1008, 1009},
                                                            {1009, 10007},    {10006, 10007},   {10007, 100003},
                                                            {100002, 100003}, {100003, 500009}};
  for (auto [n, buckets] : counts) EXPECT_EQ(buckets, KxDASDSStorage::IndexBucketCount(n)) << n;
  // Each step multiplies the hash by 65599 and adds the next byte, modulo 2^32: "a" gives 97, "ab"
  // gives 97 * 65599 + 98 = 6363201, and "abc" wraps to 807794786.
  EXPECT_EQ(807794786u, StringHash("abc"));
  EXPECT_EQ(0u, StringHash(""));
  // Bytes are added as signed chars: 0xE9 is -23, which is 0xFFFFFFE9 in 32 bits. Adding them
  // unsigned would change the hash of such keys.
  EXPECT_EQ(0xFFFFFFE9u, StringHash("\xE9"));
  std::string name;
  KxDASIniParams::ResetLocalIP();
  kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.5"}}}});
  KxDASDSStorage::CreateStorageBaseName("dir1", "", name);
  EXPECT_EQ("dir1-10_0_0_5", name);
  KxDASDSStorage::CreateStorageBaseName("dir1", "_grp", name);
  EXPECT_EQ("dir1-10_0_0_5_grp", name);
}

TEST_F(KxDASDSDataTest, DamagedFilesFailAndStayClosed) {
  auto record = BuildRecord({{"dn", "d"}, {"objectGUID", "g"}, {"cn", "c"}});
  {
    KxDASDSStorage::DSData data;
    ASSERT_TRUE(data.Open("good.dat", "wb+"));
    ASSERT_TRUE(data.AddRecord(1, *record));
    ASSERT_TRUE(data.Save());
  }
  const std::string good = Slurp("good.dat");
  const std::size_t index = 24 + 40;
  std::string version2 = good;
  version2[3] = 2;
  // Three kinds of damage: a first field other than 1, a file ending inside the 8-byte index
  // entry, and one ending a single byte after it.
  for (const std::string& bad : {version2, good.substr(0, index + 4), good.substr(0, index + 9)}) {
    kxtest::WriteFile("bad.dat", bad);
    capture.Clear();
    KxDASDSStorage::DSData data;
    EXPECT_FALSE(data.Open("bad.dat", "rb+"));
    EXPECT_TRUE(capture.Contains("Failed to read DS file header"));
    EXPECT_FALSE(data.IsOpen());
    // Repaired, the same object opens it.
    kxtest::WriteFile("bad.dat", good);
    EXPECT_TRUE(data.Open("bad.dat", "rb+"));
  }
  std::string wildOffset = good;
  // This is the low byte of the entry's big-endian offset, so 24 becomes 100, beyond 64 where the
  // bodies end.
  wildOffset[index + 7] = 100;  // the body offset points into the index
  kxtest::WriteFile("bad.dat", wildOffset);
  KxDASDSStorage::DSData data;
  EXPECT_FALSE(data.Open("bad.dat", "rb+"));
}

class KxDASDSStorageTest : public kxtest::DirsyncStorageFixture {
 protected:
  // A test that keeps a record taken from the users or the groups storage fails here.
  void TearDown() override {
    EXPECT_EQ(0u, inService());
    kxtest::DirsyncStorageFixture::TearDown();
  }
  std::uint32_t inService() {
    std::uint32_t n = 0;
    for (const char* suffix : {"", "_grp"}) n += Storage(suffix).GetRecordsInService();
    return n;
  }
  // Writes the given records as the previous users snapshot.
  void Previous(const std::vector<std::vector<kxtest::RecordRow>>& records) {
    KxDASDSStorage& s = Storage();
    ASSERT_TRUE(s.Open());
    for (const auto& rows : records) {
      KxDSLDAPRecord* r = s.CreateNewRecord("server1");
      FillRecord(*r, rows);
      r->SetLDIFState(KxDSLDAPRecord::eAdd, nullptr);
      ASSERT_TRUE(s.AddRecord(*r, true));
      s.DestroyRecord(r, true, true);
    }
    // Close is what brings the added records into the data file; a storage destroyed while open
    // leaves the file as it was.
    s.Close();
  }
  const std::string kDataFile = "snapshots/server1-10_0_0_1.dat";
};

struct CleanCollector : KxDASDSCallback {
  explicit CleanCollector(KxDASDSStorage& s) : storage(s) {}
  bool Notify(KxDSLDAPRecord* record) override {
    // The DN is copied first, as the record must not be used after DestroyRecord.
    dns.push_back(record->GetDN());
    storage.DestroyRecord(record, true, true);
    return true;
  }
  KxDASDSStorage& storage;
  std::vector<std::string> dns;
};

TEST_F(KxDASDSStorageTest, MemoryCapAndItsReadings) {
  // Megabytes in, kilobytes out: 0 stays 0, 1 to 99 are raised to 100 and give 102400, and larger
  // values are multiplied by 1024, so 250 gives 256000.
  const std::pair<unsigned short, std::size_t> caps[] = {{0, 0}, {1, 102400}, {99, 102400}, {100, 102400},
                                                         {250, 256000}};
  for (auto [mb, kb] : caps) EXPECT_EQ(kb, KxDASDSStorage::MemoryCap(mb)) << mb;

  Configure({{"MaxMemory", "100"}});
  std::atomic<int> readings{0};
  // The reading stays above the cap of 102400, so CreateNewRecord gives up after eleven readings
  // and returns null, with one log line of each kind.
  KxDASDSStorage::SetMemoryReading([&] {
    ++readings;
    return std::size_t(200000);
  });
  kxtest::EventLogCapture events;
  KxDASDSStorage& s = Storage();
  ASSERT_TRUE(s.Open());
  EXPECT_EQ(nullptr, s.CreateNewRecord("server1"));
  EXPECT_EQ(11, readings.load());
  EXPECT_EQ(1, Count("Insufficient memory to continue. Max is 102400. In use is 200000"));
  EXPECT_EQ(1, Count("Failed to allocate memory for  new LDAP record"));
  EXPECT_TRUE(events.HasEvent(0x415C0001));
  s.Close();
}

TEST_F(KxDASDSStorageTest, KeyModeAndCollidingHashes) {
  KxDASDSStorage& s = Storage();
  // Going from GUID to DN keys is allowed, but not back. The comparator relies on that refusal to
  // detect a GUID record in a storage already keyed by DN.
  EXPECT_TRUE(s.SetUseDN(false));
  EXPECT_TRUE(s.SetUseDN(true));
  EXPECT_FALSE(s.SetUseDN(false));
  EXPECT_TRUE(s.SetUseDN(true));

  // Two keys with one sdbm hash, found by a birthday search.
  std::string a, b;
  // Maps each hash to the first key that gave it. With 2^32 hashes a clash is expected after some
  // 80,000 random keys, and the fixed seed yields the same pair each time.
  std::unordered_map<std::uint32_t, std::string> seen;
  std::mt19937 random(11);
  while (b.empty()) {
    std::string key(12, ' ');
    for (char& c : key) c = static_cast<char>('a' + random() % 26);
    auto [it, fresh] = seen.emplace(StringHash(key), key);
    if (!fresh) a = it->second, b = key;
  }
  ASSERT_FALSE(b.empty());
  Configure({});
  Previous({{{"dn", "CN=first"}, {"objectGUID", a}}, {{"dn", "CN=second"}, {"objectGUID", b}}});
  KxDASDSStorage& t = Storage();
  ASSERT_TRUE(t.Open());
  bool repeated = true;
  // The flag starts out true so that the call has to clear it. Both stored keys share a hash, so
  // only comparing the full key can pick the second record.
  KxDSLDAPRecord* found = t.GetRecord(b, repeated);
  ASSERT_NE(nullptr, found);
  EXPECT_FALSE(repeated);
  EXPECT_EQ("CN=second", found->GetDN());
  // The same key again in this run: nothing, and said so.
  EXPECT_EQ(nullptr, t.GetRecord(b, repeated));
  EXPECT_TRUE(repeated);
  EXPECT_EQ(nullptr, t.GetRecord("no such key", repeated));
  EXPECT_FALSE(repeated);
  // Giving the record back does not release its key, which stays taken for the rest of the run.
  t.DestroyRecord(found, false, true);
  EXPECT_EQ(nullptr, t.GetRecord(b, repeated));
  EXPECT_TRUE(repeated);
  t.CloseOnError();
}

TEST_F(KxDASDSStorageTest, UnchangedRunKeepsFileAndEmptyRunReportsDeletions) {
  Previous({{{"dn", "CN=a"}, {"objectGUID", "ga"}}, {{"dn", "CN=b"}, {"objectGUID", "gb"}}});
  const std::string before = Slurp(kDataFile);
  KxDASDSStorage& s = Storage();
  ASSERT_TRUE(s.Open());
  EXPECT_FALSE(s.IsNew());
  bool repeated = false;
  // Looking a key up marks it as still present, so Clean has nothing to report and the file keeps
  // its bytes.
  for (const char* key : {"ga", "gb"}) {
    KxDSLDAPRecord* previous = s.GetRecord(key, repeated);
    ASSERT_NE(nullptr, previous);
    s.DestroyRecord(previous, false, true);
  }
  CleanCollector none(s);
  EXPECT_TRUE(s.Clean(none));
  EXPECT_TRUE(none.dns.empty());
  s.Close();
  EXPECT_EQ(before, Slurp(kDataFile));

  // A new run on the same object starts with no key marked. Nothing is looked up, so both records
  // count as deleted, only the header remains, and the replaced file is kept as a backup.
  ASSERT_TRUE(s.Open());
  CleanCollector all(s);
  EXPECT_TRUE(s.Clean(all, [] { return true; }));
  EXPECT_EQ(2u, all.dns.size());
  s.Close();
  EXPECT_EQ(24u, Slurp(kDataFile).size());
  EXPECT_EQ(before, Slurp("snapshots/backup/server1-10_0_0_1.dat_1.bak"));
}

TEST_F(KxDASDSStorageTest, FreshStorageShutdownAndUnfinishedRuns) {
  KxDASDSStorage& s = Storage();
  ASSERT_TRUE(s.Open());
  EXPECT_TRUE(s.IsNew());
  // The static form asks about a folder and a server name. Open has already made server1 known
  // there, while the storage itself still reports its run as new.
  EXPECT_TRUE(KxDASDSStorage::IsNew("snapshots/", "other"));
  EXPECT_FALSE(KxDASDSStorage::IsNew("snapshots/", "server1"));
  KxDSLDAPRecord* first = s.CreateNewRecord("server1");
  FillRecord(*first, {{"dn", "CN=a"}, {"objectGUID", "ga"}});
  ASSERT_TRUE(s.AddRecord(*first, true));
  s.DestroyRecord(first, true, true);
  s.Close();
  ASSERT_TRUE(KxDASDSBackup::GetInstance()->Save());
  ASSERT_EQ(1u, KxDASDSBackup::GetInstance()->StoredItems().size());
  EXPECT_EQ(StringSet_t{""}, KxDASDSBackup::GetInstance()->StoredItems()[0].Snapshots());
  const std::string before = Slurp(kDataFile);

  // After Shutdown a modified run changes neither the data file nor the backup.
  ASSERT_TRUE(s.Open());
  KxDSLDAPRecord* fresh = s.CreateNewRecord("server1");
  FillRecord(*fresh, {{"dn", "CN=new"}, {"objectGUID", "gn"}});
  ASSERT_TRUE(s.AddRecord(*fresh, true));
  s.DestroyRecord(fresh, true, true);
  // Shutdown has to precede Close, which would otherwise publish the new record in the data file.
  s.Shutdown();
  s.Close();
  EXPECT_EQ(before, Slurp(kDataFile));
  EXPECT_FALSE(KxFileSystem::Exists(KxPath("snapshots/backup/server1-10_0_0_1.dat_2.bak")));
  EXPECT_FALSE(KxFileSystem::Exists(KxPath(s.GetTempFolder() + "server1-10_0_0_1.dat.tmp")));

  // A storage destroyed open and modified keeps its data file.
  KxDASDSStorage& g = Storage("_grp");
  ASSERT_TRUE(g.Open());
  KxDSLDAPRecord* group = g.CreateNewRecord("server1");
  FillRecord(*group, {{"dn", "CN=g"}, {"objectGUID", "gg"}});
  ASSERT_TRUE(g.AddRecord(*group, true));
  g.DestroyRecord(group, true, true);
  // The path and the file content are taken before Destroy, after which g must not be used.
  const std::string temp = g.GetTempFolder() + "server1-10_0_0_1_grp.dat";
  const std::string groupsBefore = Slurp("snapshots/server1-10_0_0_1_grp.dat");
  KxDASDSStorage::Destroy();
  EXPECT_EQ(groupsBefore, Slurp("snapshots/server1-10_0_0_1_grp.dat"));
  EXPECT_FALSE(KxFileSystem::Exists(KxPath(temp + ".tmp")));
}

TEST_F(KxDASDSStorageTest, WaitGivesUpWhenTheRunStops) {
  KxDASDSStorage& s = Storage();
  ASSERT_TRUE(s.Open());
  KxDSLDAPRecord* held = s.CreateNewRecord("server1");
  std::atomic<bool> running{true};
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = s.Wait([&] { return running.load(); }) ? 1 : 0; });
  // The held record keeps Wait from succeeding, so false can only come from the predicate, whether
  // the flag drops before or after the thread enters Wait.
  running = false;
  // EXPECT lets the test go on to join; returning here with a joinable thread would terminate the
  // process.
  EXPECT_TRUE(kxtest::WaitFor([&] { return result.load() != -1; }, 30000));
  waiter.join();
  EXPECT_EQ(0, result.load());
  s.DestroyRecord(held, false, true);
  EXPECT_TRUE(s.Wait([] { return true; }));
  s.Close();
}

}  // namespace
