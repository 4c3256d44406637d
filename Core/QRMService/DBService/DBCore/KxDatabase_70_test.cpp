/*
 * Tests loading, index building, replacement and diagnostics of the database object on generated
 * files in the current directory. A load either maps index files found under their final names or
 * builds new ones under temporary names, which stay until RenameIndexFiles is called. A typical
 * test writes a file, loads it, renames the indexes and looks up a URL to see that the database
 * still answers. TestOwner plays the caller that replaces a live database, and the swap tests run
 * its steps with and without a failure.
 */
#include "KxDatabase_70.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

#include "InspectionProbe.h"
#include "KxCRC.h"
#include "KxDBException.h"
#include "KxDatabaseForTests.h"
#include "KxFileSystem.h"
#include "KxMasterDbDescription.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRegistrationFactory.h"
#include "KxUrl.h"
#include "LogCapture.h"
#include "TempCwd.h"

using namespace kxdbtest;

namespace {

// The digit before .idx is the database type: 0 here, 1 in the type-one test. IPv60 is therefore
// IPv6 with type 0.
const char* const kFinal0[] = {"IP0.idx", "IPRange0.idx", "Site0.idx", "Hostname0.idx", "IPv60.idx"};

std::set<std::string> DirEntries() {
  std::vector<KxPath> names;
  KxFileSystem::GetFilesInDirectory(KxPath("./"), names);
  std::set<std::string> out;
  for (const KxPath& n : names) out.insert(n.GetPath());
  return out;
}

// Counts index files not yet renamed. A load that builds its indexes leaves 5, one for each final
// name.
int TempCount() {
  int n = 0;
  for (const std::string& e : DirEntries()) n += e.compare(0, 5, "dbtmp") == 0;
  return n;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Puts the CRC of bytes 8.. into bytes 4..7.
void FixChecksum(std::string& file) {
  const std::uint32_t crc = KxCRC::Crc32Buffer(file.data() + 8, file.size() - 8);
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<char>(crc >> (24 - 8 * i));
}

std::uint32_t StoredChecksum(const std::string& file) {
  std::uint32_t v = 0;
  for (int i = 4; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(file[i]);
  return v;
}

// Two sites, or three with extraHost, whose category 33 then shows that an answer came from this
// database and not from one built without it.
kxdbgen::KxMasterDbBuilder SmallDb(std::uint32_t version, const std::string& extraHost = "") {
  kxdbgen::KxMasterDbBuilder b = kxdbtest::DatedDb(version);
  b.AddSite(SimpleSite({"www.alpha.com"}, {"alpha.com"}, {11}));
  b.AddSite(SimpleSite({}, {"beta.org"}, {22}));
  if (!extraHost.empty()) b.AddSite(SimpleSite({extraHost}, {}, {33}));
  return b;
}

KxCategoryListType Lookup(KxDatabase& db, const std::string& url) {
  KxCategoryListType cats;
  KxAttributeListType attrs;
  db.Find(KxUrl(url), cats, attrs);
  return cats;
}

}  // namespace

class KxDatabase70Test : public ::testing::Test {
 protected:
  // First member, so destroyed last: a database held by a test is gone before the directory its
  // files lie in.
  kxtest::TempCwd cwd;
  Agents agents;
  KxDBSaver saver;
};

// A missing file is reported by its code, without an exception or an object, and before the
// transfer cache is told of any state.
TEST_F(KxDatabase70Test, MissingFileGivesNoFileAndNoState) {
  RecordingTransferCache cache;
  Loaded l = LoadDb("absent.db", saver, false, 0, &cache);
  EXPECT_EQ(0x21460022u, l.code);
  EXPECT_EQ(nullptr, l.db);
  EXPECT_TRUE(cache.states.empty());
}

TEST_F(KxDatabase70Test, FirstLoadBuildsTemporaryIndexesThenRenameGivesFinalNames) {
  SmallDb(7).Write("Kestrion", false);
  RecordingTransferCache cache;
  Loaded l = LoadDb("Kestrion", saver, false, 0, &cache);
  ASSERT_EQ(0x11460005u, l.code);
  EXPECT_EQ((std::vector<unsigned>{10, 11, 12, 13}), cache.states);
  ASSERT_EQ(2u, cache.bytesDone.size());  // reset, then site 0
  EXPECT_EQ(0u, cache.bytesDone[0]);
  EXPECT_TRUE(l.db->HasTemporaryIndexFiles());
  EXPECT_EQ(5, TempCount());
  // The new index files already serve lookups under their temporary names; the same object goes on
  // answering after the rename below.
  EXPECT_EQ((KxCategoryListType{11}), Lookup(*l.db, "http://www.alpha.com/"));
  l.db->RenameIndexFiles();
  EXPECT_EQ(0, TempCount());
  for (const char* f : kFinal0) EXPECT_TRUE(KxFileSystem::Exists(KxPath(f))) << f;
  EXPECT_EQ((KxCategoryListType{22}), Lookup(*l.db, "http://x.beta.org/"));
  char version[11], date[9];
  // The fill shows whether GetVersion wrote anything: a size of 10 leaves the v in place, a size
  // of 11 gets the version.
  std::memset(version, 'v', sizeof version);
  l.db->GetVersion(version, 10);
  EXPECT_EQ('v', version[0]);
  l.db->GetVersion(version, 11);
  EXPECT_STREQ("00007", version);
  // Nine bytes take eight characters and the terminator, so the day is cut off.
  l.db->GetDate(date, 9);
  EXPECT_STREQ("2016-12-", date);
}

// The index files of a fixed database are the bytes the one-thread build
// wrote (size and CRC-32 recorded from it), with the default run memory and
// with runs of 64 KiB that the build merges, finished on threads or in order.
TEST_F(KxDatabase70Test, IndexBuildWritesTheSameBytesWithAnyRunMemory) {
  kxdbgen::KxMasterDbBuilder builder;
  kxdbgen::DbInfo info;
  info.version = 1;
  builder.SetInfo(info);
  kxdbgen::AddSyntheticSites(builder, 20000, 1);
  builder.Write("synthetic.db", false);
  const struct {
    const char* file;
    size_t size;
    std::uint32_t crc;
  } expected[] = {{"Hostname0.idx", 520024, 0xf875150c}, {"IP0.idx", 160024, 0xdf1d30bc},
                  {"IPRange0.idx", 4824, 0xa73918c0},   {"IPv60.idx", 40024, 0x0338234a},
                  {"Site0.idx", 29264, 0xe10aebf7}};
  for (int runMemory : {0, 65536}) {
    if (runMemory == 0) {
      KxQRMSvrIniParameters::restoreDefaults();
    } else {
      KxQRMSvrIniParameters::setDBLoadMaxMemUsage(runMemory, runMemory, runMemory);
    }
    // Threads or not, and the file buffers' size (default or small).
    const std::pair<bool, long> builds[] = {{true, KxSiteIndex::s_writeBufferSize},
                                            {false, KxSiteIndex::s_writeBufferSize},
                                            {false, 512}};
    for (auto [parallel, buffer] : builds) {
      // Files left by the previous round could be mapped and verified instead of built, and the
      // comparison would then prove nothing about this build.
      for (const char* f : kFinal0) KxFileSystem::RemoveIfExists(KxPath(f));
      {
        KxDatabase_70 db(KxDatabase::KX_DDB_TYPE_MAIN, false, false, false, parallel, buffer);
        ASSERT_EQ(0x11460005, db.Load("synthetic.db", saver, nullptr)) << runMemory << " " << parallel;
        // Must come before the object goes, so that the files stand under the names read below.
        db.RenameIndexFiles();
      }
      for (const auto& e : expected) {
        const std::string bytes = ReadAll(e.file);
        EXPECT_EQ(e.size, bytes.size()) << e.file << " " << runMemory << " " << parallel << " " << buffer;
        EXPECT_EQ(e.crc, KxCRC::Crc32Buffer(bytes.data(), bytes.size()))
            << e.file << " " << runMemory << " " << parallel << " " << buffer;
      }
    }
  }
  // The setting outlives this test's objects, so later tests would otherwise inherit the small
  // runs.
  KxQRMSvrIniParameters::restoreDefaults();
}

TEST_F(KxDatabase70Test, SecondLoadReusesAndOneDamagedByteRebuildsAll) {
  SmallDb(7).Write("Kestrion", false);
  {
    Loaded first = LoadDb("Kestrion", saver);
    first.db->RenameIndexFiles();
  }
  // Starts after the first load, so the message checked below can only come from the second.
  kxtest::LogCapture cap("FilteringService.Database.Load", kstr::diag::LV_DEBUG);
  Loaded again = LoadDb("Kestrion", saver);
  ASSERT_TRUE(again.db);
  EXPECT_FALSE(again.db->HasTemporaryIndexFiles());
  EXPECT_EQ(0, TempCount());
  EXPECT_TRUE(cap.Contains("existing index files mapped and verified."));
  again.db.reset();

  std::string bytes = ReadAll("Hostname0.idx");
  // Exclusive-or with a non-zero value always changes the byte. One bad file is enough to have all
  // five built anew, not just the damaged one.
  bytes[bytes.size() - 3] ^= 0x5A;
  WriteAll("Hostname0.idx", bytes);
  Loaded rebuilt = LoadDb("Kestrion", saver);
  ASSERT_TRUE(rebuilt.db);
  EXPECT_TRUE(rebuilt.db->HasTemporaryIndexFiles());
  EXPECT_EQ(5, TempCount());
  EXPECT_EQ((KxCategoryListType{11}), Lookup(*rebuilt.db, "http://www.alpha.com/"));
}

TEST_F(KxDatabase70Test, ChecksumMismatchAndBadHostMarker) {
  std::string file = SmallDb(7).Build(false);
  // Changes the content but leaves the stored checksum as it was.
  file.back() ^= 0x01;
  WriteAll("bad.db", file);
  try {
    LoadDb("bad.db", saver);
    FAIL() << "no exception";
  } catch (const KxDBException& e) {
    EXPECT_EQ(0x41460007u, e.GetCode());
    std::ostringstream expected;
    // std::hex stays in force, so the second number is hexadecimal too, though it has no 0x.
    expected << "Checksums don't match: calculated: 0x" << std::hex << KxCRC::Crc32Buffer(file.data() + 8, file.size() - 8)
             << ", ddb file: " << StoredChecksum(file);
    EXPECT_EQ(expected.str(), e.what());
  }

  kxdbgen::KxMasterDbBuilder b = SmallDb(7);
  kxdbgen::Site empty;
  b.AddSite(empty);
  std::string marked = b.Build(false);
  // An empty site's host marker stands 8 bytes before its site marker.
  const std::uint32_t at = b.SiteOffsets(295).back() - 8;
  ASSERT_EQ('\x7A', marked[at]);
  marked[at] = '\x12';
  marked[at + 1] = '\x34';
  // Without a fitting checksum the load would stop at that check and not reach the host marker.
  FixChecksum(marked);
  WriteAll("marker.db", marked);
  try {
    LoadDb("marker.db", saver);
    FAIL() << "no exception";
  } catch (const KxDBException& e) {
    EXPECT_EQ(0x41460007u, e.GetCode());
    EXPECT_STREQ("Invalid host marker found: 0x1234", e.what());
  }
}

TEST_F(KxDatabase70Test, TypeOneTouchesOnlyItsOwnIndexFiles) {
  SmallDb(7).Write("Kestrion", false);
  {
    Loaded main = LoadDb("Kestrion", saver);
    main.db->RenameIndexFiles();
  }
  // Taken before the type-one load, so that a write to the type-0 files shows as a changed byte.
  std::vector<std::string> before;
  for (const char* f : kFinal0) before.push_back(ReadAll(f));
  SmallDb(9, "rtu.example").Write("rtu.db", false);
  Loaded rtu = LoadDb("rtu.db", saver, false, 1);
  ASSERT_TRUE(rtu.db);
  rtu.db->RenameIndexFiles();
  for (const char* f : {"IP1.idx", "IPRange1.idx", "Site1.idx", "Hostname1.idx", "IPv61.idx"}) {
    EXPECT_TRUE(KxFileSystem::Exists(KxPath(f))) << f;
  }
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i], ReadAll(kFinal0[i])) << kFinal0[i];
  EXPECT_EQ((KxCategoryListType{33}), Lookup(*rtu.db, "http://rtu.example/"));
}

TEST_F(KxDatabase70Test, StandaloneDeliversNoSectionsAndReloadOfMissingFileFails) {
  SmallDb(7).Write("Kestrion", false);
  kxtest::LogCapture cap("FilteringService.Database.Load", kstr::diag::LV_DEBUG);
  // The last argument asks for standalone use. The load still succeeds, but no sections are
  // delivered: the log does not mention them and the agent's load count stays 0.
  Loaded l = LoadDb("Kestrion", saver, false, 0, nullptr, false, true);
  ASSERT_TRUE(l.db);
  EXPECT_FALSE(cap.Contains("LoadDatabaseSections"));
  EXPECT_FALSE(cap.Contains("directory entry not found"));
  EXPECT_EQ(0u, agents.category.GetMTU().GetLoadCount());
  EXPECT_EQ(0x41460001u, l.db->ReloadCategories("nothing.db", saver));
  EXPECT_EQ(0x11460005u, l.db->ReloadCategories("Kestrion", saver));
  // The nines show that GetRTxUInfo writes all three values.
  unsigned char type = 9;
  std::uint32_t event = 9, reason = 9;
  l.db->GetRTxUInfo(type, event, reason);
  EXPECT_EQ(0, type);
  EXPECT_EQ(0u, event + reason);
}

// The category agent's side of putting a database in service: load, then
// under its write lock close, move, swap, retire, rename.
class TestOwner {
 public:
  // Runs after the new database is loaded and before the live one is touched, so a test can make
  // the swap fail there.
  std::function<void()> beforeSwap;
  std::unique_ptr<KxDatabase> live;

  // Returns false with the old database still in service if the load or the move fails. The order
  // matters: the live file is closed before another is moved over its name, and the old object
  // deletes its index files before the new ones take those names. Renaming first could let the
  // retiring object delete its successor's files.
  bool LoadDatabase(const std::string& filename, const std::string& liveName) {
    KxDBSaver saver;
    KxDatabase* raw = nullptr;
    if (KxDatabaseFactory::Load(filename, saver, &raw, false, false, nullptr, 0, false) != 0x11460005u) return false;
    std::unique_ptr<KxDatabase> fresh(raw);
    if (beforeSwap) beforeSwap();
    // Loading the live file itself needs no move. If a database is already live, the fresh one is
    // dropped.
    if (filename == liveName) {
      if (!live) live = std::move(fresh);
    } else {
      if (live) live->CloseFile();
      try {
        // rename(2) over the live name: a failed move leaves the old file.
        fresh->CloseRenameAndReopen(filename, liveName);
      } catch (...) {
        // The failed object goes first, then the old one reopens its own file.
        fresh.reset();
        if (live) live->ReopenFile();
        return false;
      }
      std::unique_ptr<KxDatabase> old = std::move(live);
      live = std::move(fresh);
      if (old) {
        old->DeleteIndexFiles();
        old.reset();
      }
    }
    if (live) live->RenameIndexFiles();
    return true;
  }
};

TEST_F(KxDatabase70Test, SwapProtocolLeavesFinalNamesAndTheNewDatabaseServing) {
  SmallDb(7).Write("Kestrion", false);
  TestOwner owner;
  ASSERT_TRUE(owner.LoadDatabase("Kestrion", "Kestrion"));
  SmallDb(8, "only.in.b").Write("Kestrion.xfr.tmp", false);
  ASSERT_TRUE(owner.LoadDatabase("Kestrion.xfr.tmp", "Kestrion"));
  std::set<std::string> expected(std::begin(kFinal0), std::end(kFinal0));
  expected.insert("Kestrion");
  // The whole directory is compared, so a leftover temporary index or download file fails the
  // test.
  EXPECT_EQ(expected, DirEntries());
  EXPECT_EQ((KxCategoryListType{33}), Lookup(*owner.live, "http://only.in.b/"));
  // Closing and reopening shows that the object has taken on the live name after the move.
  owner.live->CloseFile();
  owner.live->ReopenFile();
  EXPECT_EQ((KxCategoryListType{33}), Lookup(*owner.live, "http://only.in.b/"));
  EXPECT_EQ("Kestrion", owner.live->GetFilename());
}

TEST_F(KxDatabase70Test, SoundSwapKeepsReusedIndexFiles) {
  SmallDb(7).Write("Kestrion", false);
  TestOwner owner;
  ASSERT_TRUE(owner.LoadDatabase("Kestrion", "Kestrion"));
  // The same database again under the download name: its load reuses the
  // final index files, which the retiring object must not delete.
  WriteAll("Kestrion.xfr.tmp", ReadAll("Kestrion"));
  ASSERT_TRUE(owner.LoadDatabase("Kestrion.xfr.tmp", "Kestrion"));
  for (const char* f : kFinal0) EXPECT_TRUE(KxFileSystem::Exists(KxPath(f))) << f;
  EXPECT_EQ((KxCategoryListType{11}), Lookup(*owner.live, "http://www.alpha.com/"));
  // With no object left, a load that needs no temporary files proves that the final ones survived
  // and still fit.
  owner.live.reset();
  Loaded next = LoadDb("Kestrion", saver);
  ASSERT_TRUE(next.db);
  EXPECT_FALSE(next.db->HasTemporaryIndexFiles());
}

TEST_F(KxDatabase70Test, SoundSwapFailedMoveKeepsTheOldDatabase) {
  SmallDb(7).Write("Kestrion", false);
  TestOwner owner;
  ASSERT_TRUE(owner.LoadDatabase("Kestrion", "Kestrion"));
  SmallDb(8, "only.in.b").Write("Kestrion.xfr.tmp", false);
  // The file goes only after it has been loaded, so the load succeeds and the move fails.
  owner.beforeSwap = [] { KxFileSystem::RemoveIfExists(KxPath("Kestrion.xfr.tmp")); };
  EXPECT_FALSE(owner.LoadDatabase("Kestrion.xfr.tmp", "Kestrion"));
  EXPECT_TRUE(KxFileSystem::Exists(KxPath("Kestrion")));
  EXPECT_EQ((KxCategoryListType{11}), Lookup(*owner.live, "http://www.alpha.com/"));
  EXPECT_TRUE(Lookup(*owner.live, "http://only.in.b/").empty());
}

TEST_F(KxDatabase70Test, DiagnosticsAndRegistrations) {
  SmallDb(7).Write("Kestrion", false);
  Loaded a = LoadDb("Kestrion", saver);
  ASSERT_TRUE(a.db);
  a.db->RenameIndexFiles();
  // One lookup, answered by the first entry tried, so the details below show 1 lookup and a
  // collision peak of 0.
  Lookup(*a.db, "http://www.alpha.com/");
  const std::string general = kxtest::PrintSelfOf(*a.db, KxPrintSelf::eGeneral);
  EXPECT_NE(std::string::npos, general.find("Site Data Memory Limit: 100 MB\n"));
  EXPECT_NE(std::string::npos, general.find("m_date: 2016-12-25\n"));
  EXPECT_NE(std::string::npos, general.find("m_useStandalone: 0\nm_encrypted: 0\n"));
  EXPECT_NE(std::string::npos, general.find("m_supplementalIPLookup: false\n"));
  // The lookup counters appear only in the details; the general and error levels print the same
  // text.
  EXPECT_EQ(std::string::npos, general.find("m_hostnameLookups: "));
  EXPECT_EQ(general, kxtest::PrintSelfOf(*a.db, KxPrintSelf::eErrors));
  const std::string details = kxtest::PrintSelfOf(*a.db, KxPrintSelf::eDetails);
  EXPECT_NE(std::string::npos, details.find("m_hostnameLookups: 1\n"));
  EXPECT_NE(std::string::npos, details.find("m_peakCollisionResolutions: 0\n"));

  const auto values = kxtest::Inspect("FilteringService.Database.DDB.0");
  // The order matters as well as the names, because the values below are picked by position: 6 is
  // the temporary site index name, empty after the rename, 11 the encrypted flag and 14 the site
  // count.
  const std::vector<std::string> keys = {
      "m_siteData", "m_siteIndex", "m_ipIndex", "m_ipRangeIndex", "m_hostnameIndex", "m_ipv6Index",
      "m_tempSiteIndexFilename", "m_tempIpIndexFilename", "m_tempIpRangeIndexFilename",
      "m_tempHostnameIndexFilename", "m_tempIpv6IndexFilename", "m_encrypted", "m_useStandalone",
      "m_supplementalIPLookup", "m_siteCount", "m_version", "m_date", "m_linearFilenameSearches",
      "m_binaryFilenameSearches", "m_modifiedBinaryFilenameSearches", "m_hostnameLookups", "m_hostnameOffsets",
      "m_peakHostnameOffsets", "m_hostnameCollisionResolutions", "m_peakCollisionResolutions"};
  ASSERT_EQ(keys.size(), values.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], values[i].first);
  EXPECT_EQ("false", values[11].second);
  EXPECT_EQ("", values[6].second);
  EXPECT_EQ(0u, values[0].second.find("Kestrion "));
  EXPECT_EQ("2", values[14].second);

  // A replacement takes over both names; destroying the old object leaves
  // the new one registered, destroying that leaves nothing.
  KxRegistrationManager* reg = KxRegistrationFactory::getRegistrationManager(0);
  // Gives null when nothing is registered, so the same check tells a wrong owner from a missing
  // one.
  auto registered = [reg]() -> KxPrintSelf* {
    KxRegistrationManager::Entry e;
    return reg->Find("Database", e) ? e.printSelf : nullptr;
  };
  Loaded b = LoadDb("Kestrion", saver);
  ASSERT_TRUE(b.db);
  EXPECT_EQ(b.db.get(), registered());
  b.db->RenameIndexFiles();
  a.db.reset();
  EXPECT_EQ(b.db.get(), registered());
  EXPECT_EQ(keys.size(), kxtest::Inspect("FilteringService.Database.DDB.0").size());
  b.db.reset();
  EXPECT_EQ(nullptr, registered());
  EXPECT_TRUE(kxtest::Inspect("FilteringService.Database.DDB.0").empty());
}
