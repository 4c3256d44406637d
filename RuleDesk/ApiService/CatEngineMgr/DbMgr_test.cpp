/*
 * Tests DbMgr on real files in a temporary directory, with a fake clock for the names and a
 * scripted engine that records what it is asked to load. The tests place files by hand where a
 * build would write them, run one step such as a push or a pull, and compare directory listings
 * afterwards. Numbers in the file names stand for age, so small ones like 40 and 45 serve as well
 * as real seconds.
 */
#include "DbMgr.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "EngineTestSupport.h"
#include "FakeClock.h"
#include "KxException.h"
#include "KxFileSystem.h"
#include "LogCapture.h"
#include "TempCwd.h"
#include "TesmidClient.h"

namespace dbmgrtest {

using enginetest::Listing;

using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;

class DbMgrTest : public ::testing::Test {
 protected:
  // The path is built from the temporary directory, which must therefore stay declared before it.
  DbMgrTest() : m_dir(m_cwd.path() + "/db") {}
  // Replaces any earlier manager, so references to that one end here. The new one remembers no
  // numbers and starts again from the clock, while the files on disk stay.
  DbMgr& Make(uint32_t keep = 3) {
    m_mgr = std::make_unique<DbMgr>(m_dir, keep);
    m_mgr->SetupDbDirectory();
    return *m_mgr;
  }
  void File(const std::string& path, const std::string& text = "db") { kxtest::WriteFile(m_dir + "/" + path, text); }

  kxtest::TempCwd m_cwd;
  const std::string m_dir;
  kxtest::FakeClock m_clock{1700000000};
  kxtest::LogCapture m_log{"RuleDesk.CatEngineMgr.DbMgr"};
  std::unique_ptr<DbMgr> m_mgr;
};

TEST_F(DbMgrTest, NamesFollowTheClockAndNeverRepeat) {
  DbMgr& mgr = Make();
  EXPECT_EQ(mgr.GetDbName(), "");
  mgr.SetDBPath();
  EXPECT_EQ(mgr.GetDbName(), "cdb1700000000.db");
  EXPECT_EQ(mgr.GetDbFullPath(), m_dir + "/cdb1700000000.db");
  // The same second again: one more, so the file loaded now keeps its name.
  mgr.SetDBPath();
  EXPECT_EQ(mgr.GetDbName(), "cdb1700000001.db");
  // Once the clock has passed the last number, names follow it again and 1700000002 to 1700000008
  // are left out.
  m_clock.Set(1700000009);
  mgr.SetDBPath();
  EXPECT_EQ(mgr.GetDbName(), "cdb1700000009.db");

  // A copy brought back with a number ahead of the clock is taken over.
  enginetest::FakeEngine engine;
  // This number is ahead of the clock's 1700000009, so after the pull the next name comes from the
  // counter: 1800000001.
  File("healthy/cdb1800000000.db");
  mgr.PullDb(enginetest::FakeEngine::kAddress, engine.Port());
  EXPECT_EQ(mgr.GetDbName(), "cdb1800000000.db");
  mgr.SetDBPath();
  EXPECT_EQ(mgr.GetDbName(), "cdb1800000001.db");
}

TEST_F(DbMgrTest, PushKeepsTheNewestAndIgnoresOtherNames) {
  DbMgr& mgr = Make(3);
  // Five names are databases; the last three break the pattern by a prefix, a suffix or missing
  // digits and must survive the trimming.
  for (const char* name : {"cdb1699999990.db", "cdb1699999995.db", "cdb1700000005.db", "cdb1699999980.db",
                           "cdb1700000009.db", "xcdb1.db", "cdb1.db.bak", "cdb.db"}) {
    File(std::string("healthy/") + name);
  }
  mgr.SetDBPath();
  File(mgr.GetDbName(), "new");
  mgr.PushDb(DbMgr::HEALTHY);
  // The push makes six databases and three stay: 1700000009, 1700000005 and the new 1700000000.
  // The number decides, so the file just copied is kept as the third newest and not for being the
  // latest to arrive.
  EXPECT_EQ(Listing(m_dir + "/healthy"), (std::vector<std::string>{"cdb.db", "cdb1.db.bak", "cdb1700000000.db",
                                                                    "cdb1700000005.db", "cdb1700000009.db",
                                                                    "xcdb1.db"}));
  EXPECT_EQ(Listing(m_dir + "/failed"), std::vector<std::string>{});
  EXPECT_TRUE(m_log.Contains(m_dir + "/cdb1700000000.db pushed to healthy"));

  // Into the other archive; a keep count of 0 empties it, the copy included.
  DbMgr& none = Make(0);
  none.SetDBPath();
  File(none.GetDbName(), "new");
  none.PushDb(DbMgr::FAILURE);
  EXPECT_EQ(Listing(m_dir + "/failed"), std::vector<std::string>{});

  // A copy that fails leaves the archive untrimmed.
  KxFileSystem::RemoveIfExists(m_dir + "/" + none.GetDbName());
  EXPECT_THROW(none.PushDb(DbMgr::HEALTHY), KxFileException);
  // Three databases and three other files. With a keep count of 0, a trim after the failed copy
  // would have left only the other three.
  EXPECT_EQ(Listing(m_dir + "/healthy").size(), 6u);
}

TEST_F(DbMgrTest, GetNLatestMovesTheNewestFirstAndKeepsTheRestInOrder) {
  // "cdb9.db" and "cdb0009.db" both count as 9, so these cases also settle ties: the earlier entry
  // goes first.
  struct Case {
    std::vector<std::string> given;
    uint32_t count;
    std::vector<std::string> top, rest;
  } cases[] = {
      {{"cdb5.db", "cdb9.db", "cdb0009.db", "cdb2.db"}, 1, {"cdb9.db"}, {"cdb5.db", "cdb0009.db", "cdb2.db"}},
      {{"cdb5.db", "cdb9.db", "cdb0009.db", "cdb2.db"}, 3, {"cdb9.db", "cdb0009.db", "cdb5.db"}, {"cdb2.db"}},
      {{"cdb5.db"}, 0, {}, {"cdb5.db"}},
      {{}, 1, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> top, rest = c.given;
    DbMgr::GetNLatest(top, rest, c.count);
    EXPECT_EQ(top, c.top);
    EXPECT_EQ(rest, c.rest);
  }
  std::vector<std::string> top, rest = {"cdb1.db", "cdb1234567890123456789012345.db"};
  // The number has 25 digits, more than 64 bits can hold. One such name fails the call although
  // the other is valid, since all are converted first.
  EXPECT_THROW(DbMgr::GetNLatest(top, rest, 1), boost::bad_lexical_cast);
}

TEST_F(DbMgrTest, ANumberTooLongForSixtyFourBitsFailsThePush) {
  DbMgr& mgr = Make(3);
  // With the pushed copy there are four files for three places, so trimming starts and has to read
  // the long number.
  for (const char* name : {"cdb1.db", "cdb2.db", "cdb1234567890123456789012345.db"}) File(std::string("healthy/") + name);
  mgr.SetDBPath();
  File(mgr.GetDbName());
  EXPECT_THROW(mgr.PushDb(DbMgr::HEALTHY), boost::bad_lexical_cast);
}

TEST_F(DbMgrTest, PullWithoutAHealthyCopyClearsTheDirectoryAndContactsNoEngine) {
  DbMgr& mgr = Make();
  File("cdb1.db");
  File("cdb2.db");
  File("notes.txt");
  File("failed/cdb3.db");
  enginetest::FakeEngine engine;
  mgr.PullDb(enginetest::FakeEngine::kAddress, engine.Port());
  // Only database files of the main directory go; the text file and the failed archive, though it
  // holds a database, are left alone.
  EXPECT_EQ(Listing(m_dir), (std::vector<std::string>{"failed", "healthy", "notes.txt"}));
  EXPECT_EQ(Listing(m_dir + "/failed"), std::vector<std::string>{"cdb3.db"});
  EXPECT_TRUE(m_log.Has(LV_WARN, "No healthy custom database to load from backups"));
  EXPECT_TRUE(engine.Requests().empty());
  // The pull returns before taking over a name, so the manager still has none.
  EXPECT_EQ(mgr.GetDbName(), "");
}

TEST_F(DbMgrTest, PullBringsTheNewestHealthyCopyBackAndHasItLoaded) {
  DbMgr& mgr = Make();
  // Number 50 is above the archived 45 but is deleted all the same, since only the healthy archive
  // supplies candidates.
  File("cdb50.db", "built");
  File("healthy/cdb40.db", "older");
  File("healthy/cdb45.db", "newest");
  // The archived copy gets a narrower mode, so the 0644 expected below has to come from the pull
  // itself.
  ASSERT_EQ(::chmod((m_dir + "/healthy/cdb45.db").c_str(), 0600), 0);
  enginetest::FakeEngine engine;
  mgr.PullDb(enginetest::FakeEngine::kAddress, engine.Port());
  EXPECT_EQ(Listing(m_dir), (std::vector<std::string>{"cdb45.db", "failed", "healthy"}));
  EXPECT_EQ(mgr.GetDbFullPath(), m_dir + "/cdb45.db");
  struct stat st;
  ASSERT_EQ(::stat(mgr.GetDbFullPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(engine.Requests(), std::vector<std::string>{"CLOAD " + m_dir + "/cdb45.db"});
  EXPECT_TRUE(m_log.Contains(m_dir + "/cdb45.db pulled and loaded"));

  // A refused load leaves as the client's failure, the directory cleared
  // of what it held and the copy in place.
  engine.Refuse(m_dir + "/cdb45.db");
  File("cdb60.db");
  // The copy is in place before the engine is asked, so a refusal does not undo it.
  EXPECT_THROW(mgr.PullDb(enginetest::FakeEngine::kAddress, engine.Port()), TesmidClient::KxUrlQueryFailure);
  EXPECT_EQ(Listing(m_dir), (std::vector<std::string>{"cdb45.db", "failed", "healthy"}));
}

TEST_F(DbMgrTest, SetupCreatesWhatIsMissingAndIsQuietOtherwise) {
  DbMgr mgr(m_dir, 3);
  mgr.SetupDbDirectory();
  EXPECT_EQ(Listing(m_dir), (std::vector<std::string>{"failed", "healthy"}));
  EXPECT_TRUE(m_log.Has(LV_WARN, m_dir + " directory does not exist. Creating it now."));
  // Cleared so that the second set-up is judged only by what it logs itself.
  m_log.Clear();
  mgr.SetupDbDirectory();
  EXPECT_TRUE(m_log.Lines().empty());

  kxtest::WriteFile(m_cwd.path() + "/plain", "x");
  DbMgr blocked(m_cwd.path() + "/plain/db", 3);
  EXPECT_THROW(blocked.SetupDbDirectory(), KxFileException);
}

// The folder emptied, or removed, by hand while the API server runs: the
// next build makes what it needs again instead of failing until a restart.
TEST_F(DbMgrTest, ABuildAfterTheFolderWasEmptiedMakesItAgain) {
  // The first round leaves the main directory standing without its archives, the second removes it
  // too.
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "the folder removed" : "its contents removed");
    DbMgr& mgr = Make();
    std::filesystem::remove_all(whole ? m_dir : m_dir + "/healthy");
    std::filesystem::remove_all(m_dir + "/failed");
    mgr.SetDBPath();
    File(mgr.GetDbName(), "new");
    // The copy can succeed only if SetDBPath has made the archive again, as nothing else in this
    // round does.
    EXPECT_NO_THROW(mgr.PushDb(DbMgr::HEALTHY));
    EXPECT_NO_THROW(mgr.PushDb(DbMgr::FAILURE));
    EXPECT_EQ(Listing(m_dir + "/healthy"), std::vector<std::string>{mgr.GetDbName()});
    // Gives the next round an empty start, as its new manager uses the name 1700000000 again.
    std::filesystem::remove_all(m_dir);
  }
}

TEST_F(DbMgrTest, DeleteGoesOnPastAFileItCannotRemove) {
  DbMgr& mgr = Make();
  File("cdb1.db");
  KxFileSystem::Mkdir(m_dir + "/cdb2.db", KxFileSystem::DIR_PERM);  // unlink refuses a directory
  File("cdb3.db");
  // The directory in second place cannot be unlinked, and the third file must still go. The fourth
  // does not exist, which is logged as a deletion like the others and does not stop the call.
  mgr.DeleteDbs(m_dir, {"cdb1.db", "cdb2.db", "cdb3.db", "cdb4.db"});
  EXPECT_EQ(Listing(m_dir), (std::vector<std::string>{"cdb2.db", "failed", "healthy"}));
  EXPECT_TRUE(m_log.Has(LV_ERROR, "Failure removing old database: "));
  EXPECT_TRUE(m_log.Contains("Deleting : " + m_dir + "/cdb4.db"));
}

}  // namespace dbmgrtest
