/*
 * Runs CatEngineMgr against a scripted engine, bare sockets and a simulated engine, and judges it
 * by the files left on disk, the requests received, the log and the status text. The fixture's
 * Make writes the settings first and then constructs the manager on the same directory; most tests
 * then call Init, which loads the master and any healthy copy, before they build. The clock is
 * faked and stands still until a test sets it, so database names can be foretold and a refusal can
 * be arranged for a file that does not exist yet.
 */
#include "CatEngineMgr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "CatEngineSim.h"
#include "CustomDBBuilder.h"
#include "EngineTestSupport.h"
#include "FakeClock.h"
#include "KxFileSystem.h"
#include "KxInspector.h"
#include "LogCapture.h"
#include "TesmidClient.h"
#include "WaitFor.h"

namespace catenginemgrtest {

using enginetest::Listing;
using enginetest::Slurp;

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_ERROR;

// The words hold the address bytes in network order just as inet_pton wrote them, not host-order
// numbers: 2001:db8:: begins in memory with the bytes 20 01 0d b8. The text must be a valid IPv6
// literal, or the calling test is marked as failed.
CustomDBBuilder::IPv6Words V6(const char* text) {
  CustomDBBuilder::IPv6Words words;
  in6_addr address;
  EXPECT_EQ(inet_pton(AF_INET6, text, &address), 1);
  std::memcpy(words.data(), &address, sizeof address);
  return words;
}

// The description is derived from the name, so "Shops" carries "Shops described", the text the
// expected builder must be given for the files to compare equal.
ApiDefinitions::Category Category(ApiDefinitions::CATEGORY_ID id, const std::string& name) {
  ApiDefinitions::Category c;
  c.m_id = id;
  c.m_name = name;
  c.m_description = name + " described";
  return c;
}

class CatEngineMgrTest : public ::testing::Test {
 protected:
  // The settings of one manager; `ip` is the engine's address.
  void Settings(const std::string& ip = enginetest::FakeEngine::kAddress, const std::string& dbDir = "") {
    // A test may call Make twice. The old manager goes first because it must not outlive the
    // settings it was made under.
    m_mgr.reset();
    // Resetting by hand ends the old settings before the new ones are made; a plain assignment
    // would construct the new object while the old one still lives.
    m_ini.reset();
    // The directory is only named here, not created, so a test sees what Init or a build makes of
    // a missing one.
    m_dbDir = dbDir.empty() ? m_cwd.path() + "/db" : dbDir;
    m_ini = std::make_unique<enginetest::IniSettings>(
        m_cwd.path(), "CatEngineIp=" + ip + "\nCatEnginePort=" + m_engine.Port() + "\nCDatabasePath=" + m_dbDir +
        "\nKeepLastNCustomDbs=3\nApiLoadTimeoutSec=5\nDebugDataOutput=yes\nMasterDbPath=/m/master.db\n");
  }
  // The reference is good until the next Make or Settings, both of which destroy the manager
  // behind it.
  CatEngineMgr& Make(const std::string& ip = enginetest::FakeEngine::kAddress, const std::string& dbDir = "") {
    Settings(ip, dbDir);
    m_mgr = std::make_unique<CatEngineMgr>(m_dbDir);
    return *m_mgr;
  }
  // A build takes ownership of its data, so each build needs a fresh object. The category 1900 is
  // the one that the tests' URLs and ranges refer to.
  std::unique_ptr<ApiDefinitions::BuildCategoryData_t> Data() {
    auto data = std::make_unique<ApiDefinitions::BuildCategoryData_t>();
    data->m_categories.push_back(Category(1900, "Shops"));
    return data;
  }
  std::string Path(const std::string& name) const { return m_dbDir + "/" + name; }

  // Members are destroyed in reverse order, so the directory, declared first, outlasts the
  // settings, the engine and the manager that use it.
  kxtest::TempCwd m_cwd;
  // This second gives the first build of a manager the name cdb1700000000.db.
  kxtest::FakeClock m_clock{1700000000};
  kxtest::LogCapture m_log{"RuleDesk.CatEngineMgr"};
  enginetest::FakeEngine m_engine;
  std::string m_dbDir;
  std::unique_ptr<enginetest::IniSettings> m_ini;  // outlives the manager
  std::unique_ptr<CatEngineMgr> m_mgr;
};

TEST_F(CatEngineMgrTest, InitLoadsTheMasterAndTheNewestHealthyCopy) {
  CatEngineMgr& mgr = Make();
  KxFileSystem::Mkdir(m_dbDir, KxFileSystem::DIR_PERM);
  KxFileSystem::Mkdir(Path("healthy"), KxFileSystem::DIR_PERM);
  kxtest::WriteFile(Path("healthy/cdb1600000000.db"), "db");
  // This file has the larger number but lies outside the archive. It is expected to be deleted
  // while 1600000000 is taken from healthy, so numbers compete only within the archive.
  kxtest::WriteFile(Path("cdb1650000000.db"), "stale");
  mgr.Init();
  // The order matters here: master first, then the custom database. The engine is given the path
  // of the copy in the main directory, not the one inside healthy.
  EXPECT_EQ(m_engine.Requests(), (std::vector<std::string>{"LOAD /m/master.db", "CLOAD " + Path("cdb1600000000.db")}));
  EXPECT_EQ(Listing(m_dbDir), (std::vector<std::string>{"cdb1600000000.db", "failed", "healthy"}));
  EXPECT_TRUE(m_log.Has(LV_DEBUG, "init() called  -  loading database."));
}

TEST_F(CatEngineMgrTest, EmptyListsStillBuildLoadAndArchive) {
  CatEngineMgr& mgr = Make();
  mgr.Init();
  // The lists are empty but the pointer is not null; the second argument asks for the load and,
  // after it, the archiving.
  const std::string name = mgr.BuildCustomDatabase(std::make_unique<ApiDefinitions::BuildCategoryData_t>(), true);
  EXPECT_EQ(name, "cdb1700000000.db");
  EXPECT_EQ(Listing(m_dbDir), (std::vector<std::string>{name, "failed", "healthy"}));
  EXPECT_EQ(Listing(Path("healthy")), std::vector<std::string>{name});
  // Comparing with a builder that was fed nothing shows that the manager adds no entries of its
  // own.
  EXPECT_EQ(Slurp(Path(name)), CustomDBBuilder(Path(name), true, "", "").Compose());
  struct stat st;
  ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode has to
  // be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(m_engine.Requests().back(), "CLOAD " + Path(name));
  EXPECT_TRUE(m_log.Has(LV_DEBUG, "Creating custom database: " + Path(name)));
  EXPECT_TRUE(m_log.Has(LV_DEBUG, "CatEngineMgr:: Custom database created: " + name));
}

// The file is compared with one the builder writes from what the manager
// must hand it: URLs in lower case, IPv6 ranges as 16-byte values, and the
// ranges it cannot or must not pass left out.
TEST_F(CatEngineMgrTest, FeedsTheBuilderAndSkipsRangesItCannotPass) {
  // No name resolves while the fake engine lives: "not-an-address" fails.
  CatEngineMgr& mgr = Make();
  mgr.Init();
  auto data = Data();
  data->m_categories.push_back(Category(1901, "Files"));
  data->m_categories.push_back(Category(12, "Refused"));  // below the custom numbers
  // Scheme, host and path are all in mixed case, and the expected builder below gets each of them
  // in lower case.
  data->m_urls.push_back({"HTTP://Shop.Example/A", {1900}});
  // The refused URL stands between two good ones, so the last one arrives only if the refusal is
  // handled per URL and does not end the loop.
  data->m_urls.push_back({"gopher://refused.example/", {1900}});
  data->m_urls.push_back({"https://files.example/pub", {1900, 1901}});
  // Of these five ranges the first and the last are usable. The three between mix the two address
  // families, in either order, or end in a name that does not resolve; the good last one shows
  // that the loop goes on after each skip.
  data->m_ips.push_back({{"2001:db8::", "2001:db8::ff"}, {1901}});
  data->m_ips.push_back({{"10.0.0.1", "2001:db8::1"}, {1900}});
  data->m_ips.push_back({{"10.0.0.1", "not-an-address"}, {1900}});
  data->m_ips.push_back({{"2001:db8::5", "10.0.0.9"}, {1900}});
  data->m_ips.push_back({{"192.0.2.0", "192.0.2.15"}, {1900}});
  const std::string name = mgr.BuildCustomDatabase(std::move(data), true);

  // Fed by hand with what should survive, in the order of the lists. Category 12, the gopher URL
  // and three ranges are absent, so passing any of them on would make the bytes differ.
  CustomDBBuilder expected(Path(name), true, "", "");
  expected.AddCategory(1900, "en", "Shops", "Shops described", 0);
  expected.AddCategory(1901, "en", "Files", "Files described", 0);
  expected.AddURL("http://shop.example/a", {1900});
  expected.AddURL("https://files.example/pub", {1900, 1901});
  expected.AddIPv6Range(V6("2001:db8::"), V6("2001:db8::ff"), {1901});
  expected.AddIPv4Range(htonl(0xC0000200), htonl(0xC000020F), {1900});
  EXPECT_EQ(Slurp(Path(name)), expected.Compose());
  EXPECT_EQ(m_engine.Requests().back(), "CLOAD " + Path(name));

  // The size counts the list as it was given, the refused URL included.
  EXPECT_TRUE(m_log.Has(LV_DEBUG, "CatEngineMgr::AddUrls size=3"));
  // The log shows the URL as the caller wrote it, although the database holds it in lower case.
  EXPECT_TRUE(m_log.Has(LV_DEBUG, "CatEngineMgr::AddUrl url=HTTP://Shop.Example/A num cats=1 retVal=0"));
  EXPECT_TRUE(m_log.Has(LV_ERROR, "CatEngineMgr::AddURLs Exception: "));
  EXPECT_TRUE(m_log.Has(LV_ERROR, "CatEngineMgr::AddCategories Exception: "));
  for (const char* range : {"10.0.0.1-2001:db8::1", "10.0.0.1-not-an-address", "2001:db8::5-10.0.0.9"}) {
    EXPECT_TRUE(m_log.Has(LV_ERROR, std::string(" range ") + range)) << range;
  }
}

TEST_F(CatEngineMgrTest, ARangeTheBuilderRefusesFailsTheBuild) {
  CatEngineMgr& mgr = Make();
  mgr.Init();
  auto data = Data();
  // Both ends are valid IPv4, so this range is not skipped as a mixed or unresolvable one is. It
  // reaches the builder, which refuses it because the start lies above the end.
  data->m_ips.push_back({{"10.0.0.9", "10.0.0.1"}, {1900}});
  // The builder's own exception type comes through, not CustomBuildError, so callers of a build
  // have both to expect.
  EXPECT_THROW(mgr.BuildCustomDatabase(std::move(data), true), std::invalid_argument);
  // The archives exist because naming the database sets them up, but no database file may be left
  // behind.
  EXPECT_EQ(Listing(m_dbDir), (std::vector<std::string>{"failed", "healthy"}));
  EXPECT_EQ(m_engine.Requests().size(), 1u);  // the master load of Init only
}

TEST_F(CatEngineMgrTest, ARefusedLoadFallsBackToTheNewestHealthyCopy) {
  CatEngineMgr& mgr = Make();
  mgr.Init();
  const std::string good = mgr.BuildCustomDatabase(Data(), true);
  m_clock.Set(1700000100);
  // The name follows from the clock set just above, so the refusal can be in place before the
  // build starts.
  m_engine.Refuse(Path("cdb1700000100.db"));
  try {
    mgr.BuildCustomDatabase(Data(), true);
    FAIL() << "the refused load was reported as success";
  } catch (const CatEngineMgrExceptions::CustomBuildError& e) {
    // A search limited to position 0 makes this a prefix test, which leaves the rest of the hint
    // free to change.
    EXPECT_EQ(std::string(e.what()).rfind("Unable to load custom database: CatEngine status is: 'corrupt'.  If", 0),
              0u)
        << e.what();
  }
  // The refused file has left the main directory for failed, and the earlier good one is back in
  // its place.
  EXPECT_EQ(Listing(m_dbDir), (std::vector<std::string>{good, "failed", "healthy"}));
  EXPECT_EQ(Listing(Path("failed")), std::vector<std::string>{"cdb1700000100.db"});
  EXPECT_EQ(Listing(Path("healthy")), std::vector<std::string>{good});
  EXPECT_EQ(m_engine.Requests().back(), "CLOAD " + Path(good));
  // The pull also takes over the name, so what the manager calls current agrees with what the
  // engine was last asked to load.
  EXPECT_EQ(mgr.GetDbManager().GetDbName(), good);

  // With no healthy copy the directory is left empty.
  KxFileSystem::RemoveIfExists(Path("healthy/" + good));
  // The clock still reads 1700000100, and that number is spent. Taking over the older 1700000000
  // does not lower the counter, so the next name is 1700000100 + 1.
  m_engine.Refuse(Path("cdb1700000101.db"));
  EXPECT_THROW(mgr.BuildCustomDatabase(Data(), true), CatEngineMgrExceptions::CustomBuildError);
  EXPECT_EQ(Listing(m_dbDir), (std::vector<std::string>{"failed", "healthy"}));
}

TEST_F(CatEngineMgrTest, BuildsInOneSecondKeepDistinctNamesAndTheLoadedFile) {
  CatEngineMgr& mgr = Make();
  mgr.Init();
  const std::string first = mgr.BuildCustomDatabase(Data(), true);
  // The clock has not moved, so the number is the larger of 1700000000 and 1700000000 + 1.
  const std::string second = mgr.BuildCustomDatabase(Data(), true);
  EXPECT_EQ(first, "cdb1700000000.db");
  EXPECT_EQ(second, "cdb1700000001.db");
  // The second build removed the first file, never its own.
  EXPECT_EQ(Listing(m_dbDir), (std::vector<std::string>{second, "failed", "healthy"}));
  EXPECT_EQ(Listing(Path("healthy")), (std::vector<std::string>{first, second}));

  // Without the load the file stays, unarchived, and the engine is not asked.
  const std::size_t asked = m_engine.Requests().size();
  // The second file must stay because the engine still has it loaded; the third, numbered
  // 1700000002, only lies beside it.
  const std::string third = mgr.BuildCustomDatabase(Data(), false);
  EXPECT_EQ(Listing(m_dbDir), (std::vector<std::string>{second, third, "failed", "healthy"}));
  EXPECT_EQ(Listing(Path("healthy")).size(), 2u);
  EXPECT_EQ(m_engine.Requests().size(), asked);
}

TEST_F(CatEngineMgrTest, AfterStopABuildWritesAndLoadsNothing) {
  CatEngineMgr& mgr = Make();
  mgr.Init();
  // Init has already sent the master load, so the test compares with this count rather than with
  // zero.
  const std::size_t asked = m_engine.Requests().size();
  mgr.Stop();
  mgr.Start();  // does not bring it back
  auto data = Data();
  data->m_urls.push_back({"http://a.example/", {1900}});
  data->m_ips.push_back({{"10.0.0.1", "10.0.0.2"}, {1900}});
  const std::string name = mgr.BuildCustomDatabase(std::move(data), true);
  // A name is still given out and returned, so a returned name alone does not prove that a file
  // was written.
  EXPECT_EQ(name, "cdb1700000000.db");
  EXPECT_FALSE(KxFileSystem::Exists(Path(name)));
  EXPECT_EQ(m_engine.Requests().size(), asked);
  // The data holds a URL, so the missing line shows that the stop was noticed before the first one
  // was added.
  EXPECT_FALSE(m_log.Contains("AddUrl url="));
  EXPECT_TRUE(m_log.Has(LV_DEBUG, "CatEngineMgr::stop() called"));
  EXPECT_TRUE(m_log.Has(LV_DEBUG, "CatEngineMgr::Shutdown()"));
}

TEST_F(CatEngineMgrTest, StatusNamesTheEngineStateOrWhyItCouldNotBeAsked) {
  std::string status;
  // Init has not run, so no load has failed and the health rests on the engine's answer alone; the
  // single STAT confirms that no load was sent.
  Make().GetStatus(status);
  EXPECT_EQ(status, "{\n   \"Cat Engine Health\" : \"OK\"\n}\n");
  EXPECT_EQ(m_engine.Requests(), std::vector<std::string>{"STAT"});
  kstr::diag::KxInspector inspector;
  m_mgr->HandleInspection(inspector);
  // The inspection reports the same state as the status, but as a label and value instead of JSON.
  EXPECT_EQ(inspector.GetValues(), (kstr::diag::KxInspector::Values{{"Cat Engine Health: ", "OK"}}));

  Make("127.0.0.1").GetStatus(status);
  // Only the start is fixed, since the text after the dash gives the reason for the failure. The
  // match at position 0 also shows that the earlier "OK" text was replaced, not added to.
  EXPECT_EQ(status.rfind("{\n   \"Cat Engine Health\" : \"Unable to get server status: CatEngineIp is set as "
                         "127.0.0.1 in ApiParameters.ini - ",
                         0),
            0u)
      << status;
  EXPECT_TRUE(m_log.Has(LV_ERROR, "Unable to get server status: CatEngineIp is set as 127.0.0.1"));
}

// An engine that takes the connection and never answers: the status waits
// a few seconds at most, whatever the loads' time-out, and says so.
TEST_F(CatEngineMgrTest, AStatusOfAHungEngineAnswersWithinAFewSecondsNamingIt) {
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, enginetest::FakeEngine::kAddress, &a.sin_addr);
  // The port is still zero, so the kernel picks a free one, which getsockname reads back below.
  ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(silent, 8));  // the kernel takes connections; nobody reads them
  socklen_t length = sizeof a;
  ASSERT_EQ(0, ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length));
  const std::string address = std::string(enginetest::FakeEngine::kAddress) + ":" + std::to_string(ntohs(a.sin_port));
  // This test builds its own manager in place of Make, so it has to set the directory itself. The
  // settings are declared before the manager and therefore outlive it.
  m_dbDir = m_cwd.path() + "/db";
  enginetest::IniSettings ini(m_cwd.path(), "CatEngineIp=127.0.0.2\nCatEnginePort=" +
                                                std::to_string(ntohs(a.sin_port)) + "\nCDatabasePath=" + m_dbDir +
                                                "\nApiLoadTimeoutSec=30\n");
  CatEngineMgr mgr(m_dbDir);
  std::string status;
  // Real time is measured here, as the fake clock would show no wait at all.
  const auto began = std::chrono::steady_clock::now();
  mgr.GetStatus(status);
  // Ten seconds lies between the 3 s reply limit of a status and the 30 s set for loads, so a
  // status that used the loads' limit would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(status, "{\n   \"Cat Engine Health\" : \"Unable to get server status: the categorization engine at " +
                        address + " does not answer (no reply within 3 s)\"\n}\n");
  EXPECT_EQ(TesmidClient::s_Timeout, 30);  // the loads keep theirs
  ::close(silent);
}

// An engine that refuses the connection (stopped) is named as a hung one is.
TEST_F(CatEngineMgrTest, AStatusOfAnEngineThatRefusesNamesIt) {
  // Holding the port bound without listening keeps other programs from taking it, so the
  // connection is refused for the whole test.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, enginetest::FakeEngine::kAddress, &a.sin_addr);
  ASSERT_EQ(0, ::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a));  // bound, not listening: refused
  socklen_t length = sizeof a;
  ASSERT_EQ(0, ::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &length));
  const std::string port = std::to_string(ntohs(a.sin_port));
  m_dbDir = m_cwd.path() + "/db";
  enginetest::IniSettings ini(m_cwd.path(), "CatEngineIp=127.0.0.2\nCatEnginePort=" + port + "\nCDatabasePath=" +
                                                m_dbDir + "\n");
  CatEngineMgr mgr(m_dbDir);
  std::string status;
  mgr.GetStatus(status);
  // The prefix stops at "Connect failed", before any detail of the cause.
  EXPECT_EQ(status.rfind("{\n   \"Cat Engine Health\" : \"Unable to get server status: the categorization engine at "
                         "127.0.0.2:" + port + ": Connect failed",
                         0),
            0u)
      << status;
  ::close(closed);
}

// The engine not ready at start (here: refusing the loads): the health
// reports it, and from Start the loads are tried again after a back-off
// until the engine has them; then the health is "OK".
TEST_F(CatEngineMgrTest, StartLoadsThatFailAreTriedAgainAndShowInTheHealth) {
  CatEngineMgr& mgr = Make();
  KxFileSystem::Mkdir(m_dbDir, KxFileSystem::DIR_PERM);
  KxFileSystem::Mkdir(Path("healthy"), KxFileSystem::DIR_PERM);
  kxtest::WriteFile(Path("healthy/cdb1600000000.db"), "db");
  // Both loads are refused before Init, so each of the two failures has to be recorded and tried
  // again.
  m_engine.Refuse("/m/master.db");
  m_engine.Refuse(Path("cdb1600000000.db"));
  // Waits of a few milliseconds bring the retries well within the time the test is ready to poll.
  mgr.SetRetryBackOff(std::chrono::milliseconds(1), std::chrono::milliseconds(8));
  mgr.Init();
  std::string status;
  mgr.GetStatus(status);
  // With both loads failing the health names the master first; the custom database shows only once
  // the master has loaded.
  EXPECT_NE(status.find("\"Cat Engine Health\" : \"Unable to load database: /m/master.db "), std::string::npos) << status;
  mgr.Start();
  m_engine.Accept("/m/master.db");
  // The retries run beside the test, so it polls. The status is captured by reference, which lets
  // a time-out print the last text seen.
  EXPECT_TRUE(kxtest::WaitFor([&] {
    mgr.GetStatus(status);
    return status.find("Unable to load custom database: ") != std::string::npos;
  })) << status;
  m_engine.Accept(Path("cdb1600000000.db"));
  EXPECT_TRUE(kxtest::WaitFor([&] {
    mgr.GetStatus(status);
    return status == "{\n   \"Cat Engine Health\" : \"OK\"\n}\n";
  })) << status;
  // The loads are done: a status now asks the engine only (the status that
  // saw "OK" may have sent its STAT before the last load arrived).
  mgr.GetStatus(status);
  const std::vector<std::string> requests = m_engine.Requests();
  EXPECT_EQ(requests.back(), "STAT");
  // One request comes from Init and at least one from a retry. The exact number depends on timing,
  // so only a lower bound holds.
  EXPECT_GE(std::count(requests.begin(), requests.end(), "LOAD /m/master.db"), 2);
  EXPECT_GE(std::count(requests.begin(), requests.end(), "CLOAD " + Path("cdb1600000000.db")), 2);
  EXPECT_TRUE(m_log.Has(kstr::diag::LV_INFO, "The engine has loaded the databases"));
  mgr.Stop();
}

TEST_F(CatEngineMgrTest, InitWithAnUnusableDirectoryLogsTheHintsAndGoesOn) {
  // A plain file stands where a parent directory is needed, so creating the directory below it
  // must fail.
  kxtest::WriteFile(m_cwd.path() + "/plain", "x");
  CatEngineMgr& mgr = Make(enginetest::FakeEngine::kAddress, m_cwd.path() + "/plain/db");
  mgr.Init();
  EXPECT_TRUE(m_log.Has(LV_ERROR, "Check that path exists and permissions are correct for CDatabasePath in "
                                  "ApiParameters.ini"));
  EXPECT_TRUE(m_log.Has(LV_ERROR, "Database creation and loading will fail while this error persists"));
  // The master does not depend on the custom directory and is still loaded; no custom load
  // follows.
  EXPECT_EQ(m_engine.Requests(), std::vector<std::string>{"LOAD /m/master.db"});
  // A build then fails with the builder's code and loads nothing.
  EXPECT_THROW(mgr.BuildCustomDatabase(Data(), true), CatEngineMgrExceptions::CustomBuildError);
  EXPECT_TRUE(m_log.Has(LV_ERROR, "CatEngineMgr:: dbBuilder.BuildDatabase() failed with error: 2"));
}

// The whole road against the simulated engine: the built file loads, and
// lookups answer the categories of its URLs and ranges.
TEST_F(CatEngineMgrTest, TheSimulatedEngineLoadsTheBuiltFileAndAnswersFromIt) {
  kxpeers::CatEngineSim sim(kxpeers::CatEngineTable(), 0, enginetest::FakeEngine::kAddress);
  m_dbDir = m_cwd.path() + "/db";
  enginetest::IniSettings ini(m_cwd.path(), "CatEngineIp=127.0.0.2\nCatEnginePort=" + std::to_string(sim.port()) +
                                                "\nCDatabasePath=" + m_dbDir + "\n");
  CatEngineMgr mgr(m_dbDir);
  mgr.Init();
  auto data = Data();
  data->m_urls.push_back({"http://shop.example/a", {1900}});
  data->m_urls.push_back({"HTTP://Pay.Example/Checkout", {1900}});
  data->m_ips.push_back({{"192.0.2.0", "192.0.2.15"}, {1900}});
  data->m_ips.push_back({{"2001:db8::", "2001:db8::ff"}, {1900}});
  // The build consumes the data, but TestDb needs the same lists afterwards.
  const ApiDefinitions::BuildCategoryData_t copy = *data;
  const std::string name = mgr.BuildCustomDatabase(std::move(data), true);
  // The engine answers, but the master database (the default path, which
  // is not there) did not load: the health says so rather than "OK".
  std::string status;
  mgr.GetStatus(status);
  EXPECT_EQ(status.rfind("{\n   \"Cat Engine Health\" : \"Unable to load database: /var/kestrion/catengine/kxmini.db ", 0),
            0u)
      << status;

  mgr.TestDb(copy);  // the first URL, and the first range with a host of no category
  // A client of the test's own asks the engine directly, so the answers do not pass through the
  // manager.
  TesmidClient client("127.0.0.2", std::to_string(sim.port()));
  EXPECT_NO_THROW(client.Lookup("http://pay.example/checkout", "0.0.0.0", {1900}));
  // Here the URL is in no list and the address decides: ::9 lies between 2001:db8:: and
  // 2001:db8::ff.
  EXPECT_NO_THROW(client.Lookup("http://other.example/", "2001:db8::9", {1900}));
  // Neither the URL nor the address is listed, which the client reports by throwing.
  EXPECT_THROW(client.Lookup("http://other.example/", "198.51.100.1", {1900}), TesmidClient::KxUrlQueryFailure);
  EXPECT_TRUE(m_log.Has(LV_DEBUG, "Testing that loaded custom database works"));

  // A later build replaces the loaded file; the old one is gone.
  m_clock.Set(1700000050);
  auto next = Data();
  next->m_urls.push_back({"http://late.example/", {1900}});
  const std::string later = mgr.BuildCustomDatabase(std::move(next), true);
  EXPECT_NO_THROW(client.Lookup("http://late.example/", "0.0.0.0", {1900}));
  // A build replaces the whole content and merges nothing: the new data lacks this URL, so its
  // category is gone.
  EXPECT_THROW(client.Lookup("http://shop.example/a", "0.0.0.0", {1900}), TesmidClient::KxUrlQueryFailure);
  EXPECT_EQ(Listing(m_dbDir), (std::vector<std::string>{later, "failed", "healthy"}));
  EXPECT_EQ(Listing(Path("healthy")), (std::vector<std::string>{name, later}));
}

// Status queries beside builds, and a stop from a third thread: the build
// lock, the atomic flag and the clients share nothing else.
TEST_F(CatEngineMgrTest, StatusAndStopRunBesideBuilds) {
  CatEngineMgr& mgr = Make();
  mgr.Init();
  std::atomic<bool> done{false};
  // Asks without pause until the flag is set, so queries overlap the builds and the stop.
  std::thread status([&] {
    std::string text;
    while (!done) mgr.GetStatus(text);
  });
  std::thread builds([&] {
    for (int i = 0; i < 5; ++i) {
      auto data = Data();
      // Two hundred URLs lengthen each build, giving the stop a chance to fall inside one.
      for (int u = 0; u < 200; ++u) data->m_urls.push_back({"http://h" + std::to_string(u) + ".example/", {1900}});
      mgr.BuildCustomDatabase(std::move(data), true);
    }
  });
  // The stop may land before, during or between builds, so nothing is asserted about how many of
  // the five were loaded.
  std::thread stopper([&] { mgr.Stop(); });
  builds.join();
  stopper.join();
  // Set only after the builds and the stop have been joined; without it the status thread would
  // never end and its join would hang.
  done = true;
  status.join();
  // Counted once all threads are joined, so only the build below could raise the number.
  const std::size_t asked = m_engine.Requests().size();
  mgr.BuildCustomDatabase(Data(), true);
  EXPECT_EQ(m_engine.Requests().size(), asked);
}

}  // namespace catenginemgrtest
