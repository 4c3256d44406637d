/*
 * Tests the record that describes a data file: the function-table row its magic selects, its
 * information and protocol sections, and the index run with its lock files. The fixture opens a
 * generated file in the order init, magic, information, row, and later steps depend on that order.
 * The index tests put recording functions into the global table and read the lock file's bytes to
 * see who holds it. One of them forks a child, so that the lock is held by a real second process.
 */
#include "KxDatabaseData.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "KxDatabaseHeader.h"
#include "KxFileHandle.h"
#include "KxFileMutex.h"
#include "KxFilePointer.h"
#include "KxMasterDbBuilder.h"
#include "KxTestEngine.h"

namespace {

using kxurldbtest::Be;
using kxurldbtest::Slurp;
using kxurldbtest::TraceCapture;

// Ties a file handle to a unique_ptr, so it is destroyed on each way out of a test, including a
// failed ASSERT, which returns at once.
struct HandleDeleter {
  void operator()(KxFileHandle* h) const { KxFileHandleDestroy(h); }
};
using HandlePtr = std::unique_ptr<KxFileHandle, HandleDeleter>;

// Opens with the encryption argument at 0. A failed open is reported, but the handle is still
// returned.
HandlePtr OpenPlain(const std::string& path) {
  HandlePtr h(KxFileHandleInit(nullptr, 0, 0));
  EXPECT_EQ(0, h->m_vt.m_Open(h->m_filePtr, path.c_str(), "rb"));
  return h;
}

// A record over a generated database, opened the way the database object
// opens it: magic, information section, function-table row.
class DatabaseDataTest : public kxurldbtest::EngineTest {
 protected:
  // The record is destroyed before the global function table is set up again, so it leaves with
  // the entries it ran with and the next test does not inherit them.
  void TearDown() override {
    if (m_open) KxDatabaseDataDestroy(&m_data);
    KxDatabaseDataInitFunctionPointers();
    kxurldbtest::EngineTest::TearDown();
  }
  void Open(const std::string& path) {
    ASSERT_NE(nullptr, KxDatabaseDataInit(&m_data, path.c_str()));
    // Set straight after the init, so TearDown destroys the record even when a later step fails.
    m_open = true;
    m_file = OpenPlain(path);
    ASSERT_EQ(0, KxDatabaseDataReadMagicNumber(m_file.get(), &m_data.m_magic));
    ASSERT_EQ(0, KxDatabaseDataGetInfo(&m_data, m_file.get(), &m_data.m_version, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, KxDatabaseDataSetupFunctionPointers(&m_data));
  }
  static void WriteDb(const std::string& path, uint32_t version = 2018) {
    kxdbgen::KxMasterDbBuilder b;
    b.SetInfo({version, version - 1, 2026, 12, 13});
    // Section 307 is the one the protocol extraction reads back.
    b.AddSection(307, "protocol bytes");
    b.Write(path, false);
  }

  KxDatabaseData m_data{};
  bool m_open = false;
  HandlePtr m_file;
};

// The third magic differs from the second only in its last digit and is refused with 76 by both
// calls. The value read is still handed back, and the row stays at 0.
TEST_F(DatabaseDataTest, MagicSelectsTheFunctionTableRow) {
  const struct {
    uint32_t magic;
    int result;
    uint32_t row;
  } cases[] = {{0x01191960, 0, 0}, {0x7AC0BE11, 0, 1}, {0x7AC0BE12, 76, 0}};
  for (const auto& c : cases) {
    kxtest::WriteFile("m.bin", Be(c.magic) + "rest");
    HandlePtr h = OpenPlain("m.bin");
    uint32_t magic = 0;
    EXPECT_EQ(c.result, KxDatabaseDataReadMagicNumber(h.get(), &magic));
    EXPECT_EQ(c.magic, magic);
    KxDatabaseData d{};
    d.m_magic = magic;
    d.m_functionsIndex = 0;
    EXPECT_EQ(c.result, KxDatabaseDataSetupFunctionPointers(&d));
    EXPECT_EQ(c.row, d.m_functionsIndex);
  }
  EXPECT_NE(nullptr, g_ddFunctions[1].m_lookupNoLock);
  EXPECT_EQ(nullptr, g_ddFunctions[0].m_indexCreate);
}

// A zeroed record selects row 0, which has no index operations, so destroying it must leave the
// index pointers alone and still free both caches.
TEST_F(DatabaseDataTest, RowZeroDestroySkipsIndexOperationsAndFreesCaches) {
  KxDatabaseData d{};
  ASSERT_NE(nullptr, KxDatabaseDataInit(&d, "db"));
  EXPECT_EQ(1, d.m_isEncrypted);
  ASSERT_NE(nullptr, d.m_dbBufferManager);
  ASSERT_NE(nullptr, d.m_hostIndexBufferManager);
  int marker = 0;  // the row has no destroy operations to call on these
  d.m_ipIndex = d.m_hostIndex = &marker;
  KxDatabaseDataDestroy(&d);  // the caches would show as leaks if kept
  EXPECT_EQ(nullptr, d.m_dbBufferManager);
  EXPECT_EQ(-1, KxDatabaseDataValidate(&d, "db"));  // the name went with the record
}

TEST_F(DatabaseDataTest, InformationAndProtocolSections) {
  std::filesystem::create_directory("dir");
  WriteDb("dir/db");
  Open("dir/db");
  EXPECT_EQ(1u, m_data.m_functionsIndex);
  EXPECT_EQ(2018u, m_data.m_version);
  uint16_t y = 0, mo = 0, d = 0;
  // Each output may be null: the fixture asked for the version alone, this call asks for the date
  // alone.
  ASSERT_EQ(0, KxDatabaseDataGetInfo(&m_data, m_file.get(), nullptr, &y, &mo, &d));
  EXPECT_EQ(2026, y);
  EXPECT_EQ(13, d);
  EXPECT_EQ(0, KxDatabaseDataValidate(&m_data, "dir/db"));
  EXPECT_EQ(-1, KxDatabaseDataValidate(&m_data, "dir/db2"));

  // The old file is longer on purpose: 33 bytes against 14, so writing over it without cutting it
  // would leave 19 old bytes at the end.
  kxtest::WriteFile("dir/protocols.2018.dat", "an older and longer protocol file");
  ASSERT_EQ(0, KxDatabaseDataExtractProtocols(&m_data, m_file.get()));
  EXPECT_EQ("protocol bytes", Slurp("dir/protocols.2018.dat"));

  kxdbgen::KxMasterDbBuilder bare;  // no information, no protocol section
  bare.Write("bare", false);
  HandlePtr h = OpenPlain("bare");
  KxDatabaseData b{};
  // Set by hand, because the fixture's Open would already stop at the missing information section.
  b.m_magic = KXDB_MAGIC_NUMBER_V7;
  TraceCapture::Take();
  EXPECT_EQ(25, KxDatabaseDataGetInfo(&b, h.get(), nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(TraceCapture::Contains("KxDatabaseDataGetInfo: Database Info Header not found in database."));
  EXPECT_EQ(105, KxDatabaseDataExtractProtocols(&b, h.get()));
  uint32_t offset = 0, length = 0;
  EXPECT_EQ(-1, KxDatabaseGetHeaderEntry(&b, nullptr, 256, &offset, &length));
}

// A copy that fails part-way (the section runs past the end of the file)
// keeps the previous protocols file whole and leaves no temporary file.
TEST_F(DatabaseDataTest, FailedProtocolCopyKeepsThePreviousFile) {
  std::filesystem::create_directory("dir");
  WriteDb("dir/db");
  Open("dir/db");
  kxtest::WriteFile("dir/protocols.2018.dat", "the previous protocol file");
  uint32_t offset = 0, length = 0;
  ASSERT_EQ(0, KxDatabaseDataGetProtocolHeader(&m_data, m_file.get(), &offset, &length));
  KxFilePointer* p = KxFilePointerInit(m_file.get(), 0, nullptr);
  ASSERT_NE(nullptr, p);
  ASSERT_EQ(0, KxFilePointerSeek(p, offset));
  // The section holds 14 bytes and 12288 are asked for, so the copy runs off the end of the file.
  // Any negative result will do.
  EXPECT_GT(0, KxDatabaseDataCopyProtocolsToFile(&m_data, p, 3 * 4096));
  KxFilePointerDestroy(p);
  EXPECT_EQ("the previous protocol file", Slurp("dir/protocols.2018.dat"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("dir")) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before the whole list is compared; a
  // leftover temporary file would show as a third name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"db", "protocols.2018.dat"}), names);
}

// Index operations that record what the run did, in place of the real ones.
struct FakeIndexRun {
  // Static, because the function table takes plain function pointers that carry no object.
  static inline int validated = 0, created = 0;
  static inline uint8_t clearReuse = 0;
  static inline std::string lockAtCreate;
  static inline std::string lockName;
  // Returning 0 only says the check ran. Clearing `*reuse` is what makes the run rebuild under the
  // write lock; left alone, the run joins as a reader.
  static KX_ERROR_CODE Validate(KxDatabaseData*, uint8_t* reuse) {
    ++validated;
    if (clearReuse) *reuse = 0;
    return 0;
  }
  static KX_ERROR_CODE Create(KxDatabaseData*, KxFileHandle*, uint8_t, uint8_t) {
    ++created;
    // Read during the build, since the lock file has changed again by the time the run returns.
    lockAtCreate = Slurp(lockName);
    return 0;
  }
  // Resets the counters but leaves `clearReuse` at the last value set.
  static void Install(const std::string& lock) {
    validated = created = 0;
    lockName = lock;
    g_ddFunctions[1].m_indexValidate = &Validate;
    g_ddFunctions[1].m_indexCreate = &Create;
  }
};

class IndexRunTest : public DatabaseDataTest {
 protected:
  void SetUp() override {
    DatabaseDataTest::SetUp();
    // Version 7 is the 7 in the lock file's name below.
    WriteDb("db", 7);
    FakeIndexRun::Install("kestrion.ndx.7.byte.dat");
  }
  // A child that runs an index over `db` and then waits to be told to go
  // (or killed). Answers its pid and the write end of its go-pipe.
  std::pair<pid_t, int> IndexingChild() {
    int ready[2], go[2];
    EXPECT_EQ(0, pipe(ready));
    EXPECT_EQ(0, pipe(go));
    pid_t pid = fork();
    if (pid == 0) {
      KxDatabaseData d{};
      HandlePtr h = OpenPlain("db");
      KxDatabaseDataInit(&d, "db");
      d.m_magic = KXDB_MAGIC_NUMBER_V7;
      d.m_version = 7;
      KxDatabaseDataSetupFunctionPointers(&d);
      char c = KxDatabaseDataIndex(&d, h.get(), 1, 0) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      (void)!read(go[0], &c, 1);
      // Leaves without running destructors or exit handlers, so the child never tears down its
      // copy of the fixture.
      _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies early gives end of file on
    // the read below instead of a hang.
    close(ready[1]);
    close(go[0]);
    char c = 0;
    EXPECT_EQ(1, read(ready[0], &c, 1));
    EXPECT_EQ('y', c);
    close(ready[0]);
    return {pid, go[1]};
  }
};

// The lock file holds the number of readers: 0 while a writer builds, then 1 for the builder's own
// hold and 2 once a second record joins.
TEST_F(IndexRunTest, BuilderHoldsTheWriteLockThenKeepsAReadLock) {
  Open("db");
  FakeIndexRun::clearReuse = 1;
  ASSERT_EQ(0, KxDatabaseDataIndex(&m_data, m_file.get(), 1, 0));
  EXPECT_EQ(1, FakeIndexRun::validated);
  EXPECT_EQ(Be(0), FakeIndexRun::lockAtCreate);  // a writer while building
  EXPECT_EQ(Be(1), Slurp("kestrion.ndx.7.byte.dat"));
  EXPECT_FALSE(std::filesystem::exists("kestrion.ndx.7.byte.chk"));
  ASSERT_NE(nullptr, m_data.m_flagMutex);

  // A second user of the files joins as a reader.
  KxDatabaseData other{};
  ASSERT_NE(nullptr, KxDatabaseDataInit(&other, "db"));
  other.m_magic = KXDB_MAGIC_NUMBER_V7;
  other.m_version = 7;
  ASSERT_EQ(0, KxDatabaseDataSetupFunctionPointers(&other));
  FakeIndexRun::clearReuse = 0;
  ASSERT_EQ(0, KxDatabaseDataIndex(&other, m_file.get(), 1, 0));
  EXPECT_EQ(Be(2), FakeIndexRun::lockAtCreate);
  EXPECT_EQ(Be(2), Slurp("kestrion.ndx.7.byte.dat"));
  KxDatabaseDataDestroy(&other);
  EXPECT_EQ(Be(1), Slurp("kestrion.ndx.7.byte.dat"));
  // Destroying the second record took the count from 2 to 1; this releases the last hold, and the
  // file goes with it.
  KxDatabaseDataDestroyMutex(&m_data);
  EXPECT_FALSE(std::filesystem::exists("kestrion.ndx.7.byte.dat"));
}

TEST_F(IndexRunTest, RebuildFailsAtOnceAgainstALiveReaderAndSucceedsOnceItIsKilled) {
  auto [pid, go] = IndexingChild();
  Open("db");
  FakeIndexRun::clearReuse = 1;
  int sleeps = 0;
  // The hook lambda captures nothing, so it reaches the local count through a static pointer.
  static int* counter;
  counter = &sleeps;
  KxTestSetSleepHook([](uint32_t) { ++*counter; });
  EXPECT_EQ(94, KxDatabaseDataIndex(&m_data, m_file.get(), 1, 0));
  // No sleep means the run saw the live reader and gave up without waiting for it.
  EXPECT_EQ(0, sleeps);
  EXPECT_EQ(0, FakeIndexRun::created);
  EXPECT_FALSE(std::filesystem::exists("kestrion.ndx.7.byte.chk"));  // check lock released
  EXPECT_EQ(Be(1), Slurp("kestrion.ndx.7.byte.dat"));                // the child's hold untouched

  ASSERT_EQ(0, kill(pid, SIGKILL));
  int status = 0;
  // Reaping makes sure the child is gone, with its descriptors closed, before the next run.
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  close(go);
  ASSERT_EQ(0, KxDatabaseDataIndex(&m_data, m_file.get(), 0, 0));
  EXPECT_EQ(1, FakeIndexRun::created);
  EXPECT_EQ(Be(0), FakeIndexRun::lockAtCreate);
  // The count is 1 and not 2: the dead child's hold was dropped and only this record's remains.
  EXPECT_EQ(Be(1), Slurp("kestrion.ndx.7.byte.dat"));
}

TEST_F(IndexRunTest, SharedModesKeepNoLockAfterTheRun) {
  Open("db");
  KxMemoryEnvironmentMode saved = g_sharedMode->m_mode;
  g_sharedMode->m_mode = KX_MEM_READER;
  KX_ERROR_CODE rc = KxDatabaseDataIndex(&m_data, m_file.get(), 1, 0);
  // The mode is global, so it is put back before the checks.
  g_sharedMode->m_mode = saved;
  EXPECT_EQ(0, rc);
  EXPECT_EQ(nullptr, m_data.m_flagMutex);
  EXPECT_FALSE(std::filesystem::exists("kestrion.ndx.7.byte.dat"));
}

}  // namespace
