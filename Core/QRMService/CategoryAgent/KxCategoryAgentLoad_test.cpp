#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "EventLogCapture.h"
#include "KxCategoryAgent.h"
#include "KxCategoryAgentTestPeer.h"
#include "KxCategoryTestSupport.h"
#include "KxDBSaver.h"
#include "KxDatabaseForTests.h"
#include "KxDbLoaderThread.h"
#include "KxDbTransfer.h"
#include "KxDbTransferConfigurationCache.h"
#include "KxFileSystem.h"
#include "KxPath.h"
#include "LogCapture.h"
#include "TempCwd.h"

namespace {

using KxDbTransfer::ERROR_LOADING;
using KxDbTransfer::ERROR_WRITING;
using KxDbTransfer::SUCCEEDED;

kxdbgen::KxMasterDbBuilder Db(std::uint32_t version, const std::string& host) {
  kxdbgen::KxMasterDbBuilder b;
  kxdbgen::DbInfo info;
  info.version = version;
  info.year = 2016;
  info.month = 12;
  info.day = 25;
  b.SetInfo(info);
  b.AddSite(kxdbtest::SimpleSite({host}, {}, {11}));
  return b;
}

bool Exists(const char* name) { return KxFileSystem::Exists(KxPath(name)); }

class CategoryLoadTest : public ::testing::Test {
 protected:
  CategoryLoadTest() { KxDBSaver::ClearCalls(); }
  ~CategoryLoadTest() override { KxDBSaver::SetSaveThrows(false); }

  KxDatabase* Live() { return KxCategoryAgentTestPeer::Database(agent()); }
  KxCategoryAgent& agent() { return m_agents.category; }
  unsigned Status() { return agent().GetTransferCache().GetStatus(); }
  bool Answers(const std::string& host) {
    KxDatabase* db = Live();
    if (db == nullptr) return false;
    KxCategoryListType cats;
    KxAttributeListType attrs;
    db->Find(KxUrl("http://" + host + "/"), cats, attrs);
    return !cats.empty();
  }

  kxcattest::PlatformReset m_reset;
  kxtest::TempCwd m_cwd;
  kxdbtest::Agents m_agents;
  kxtest::EventLogCapture m_events;
  kxtest::LogCapture m_log{"FilteringService.Categories.Load", kstr::diag::LV_DEBUG};
};

TEST_F(CategoryLoadTest, OutcomesOfLoadAndSwap) {
  const char* live = KxDbTransfer::s_databaseFilename;
  const char* local = KxDbTransfer::s_localFilename;

  // No file yet.
  EXPECT_EQ(agent().loadDatabase(live, live), ERROR_LOADING);
  EXPECT_EQ(Status(), 22u);
  EXPECT_TRUE(m_events.HasEvent(0x21460022));
  EXPECT_FALSE(m_events.HasEvent(0x41460001));

  // A download is moved to the live name and put in service.
  Db(7, "www.alpha.com").Write(local, true);
  m_events.Clear();
  EXPECT_EQ(agent().loadDatabase(local, live), SUCCEEDED);
  EXPECT_FALSE(Exists(local));
  EXPECT_TRUE(Exists(live));
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(m_events.ArgsOf(0x11460005), "00007 | 2016-12-25");
  EXPECT_TRUE(Answers("www.alpha.com"));
  KxDatabase* first = Live();

  // Reloading the live file keeps the live object and saves its metadata.
  KxDBSaver::ClearCalls();
  EXPECT_EQ(agent().loadDatabase(live, live), SUCCEEDED);
  EXPECT_EQ(Live(), first);
  EXPECT_EQ(KxDBSaver::Calls(), (std::vector<std::pair<std::string, unsigned>>{{"Save", 7}}));

  // A failing saver: the new database is live all the same.
  Db(8, "www.beta.com").Write(local, true);
  KxDBSaver::SetSaveThrows(true);
  EXPECT_EQ(agent().loadDatabase(local, live), ERROR_WRITING);
  KxDBSaver::SetSaveThrows(false);
  EXPECT_EQ(Status(), 23u);
  EXPECT_TRUE(m_log.Contains("KxCategoryAgent::loadDatabase: dbSaver failed"));
  EXPECT_TRUE(Answers("www.beta.com"));
  EXPECT_FALSE(Answers("www.alpha.com"));

  // A file the reader refuses: its code, then the load failure.
  Db(9, "www.gamma.com").Write(local, true);
  {
    std::fstream f(local, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-1, std::ios::end);
    f.put('\x5a');
  }
  m_events.Clear();
  EXPECT_EQ(agent().loadDatabase(local, live), ERROR_LOADING);
  EXPECT_EQ(Status(), 7u);
  EXPECT_TRUE(m_events.HasEvent(0x41460007));
  EXPECT_TRUE(m_events.HasEvent(0x41460001));
  EXPECT_TRUE(Answers("www.beta.com"));
}

TEST_F(CategoryLoadTest, AFailedMoveLeavesTheLiveFileServing) {
  Db(7, "www.alpha.com").Write(KxDbTransfer::s_databaseFilename, true);
  ASSERT_EQ(agent().loadDatabase("Kestrion", "Kestrion"), SUCCEEDED);
  // A non-empty directory at the target makes rename(2) fail.
  std::filesystem::create_directories("busy");
  std::ofstream(std::string("busy/x")) << "x";
  Db(8, "www.beta.com").Write(KxDbTransfer::s_localFilename, true);
  m_events.Clear();
  EXPECT_EQ(agent().loadDatabase(KxDbTransfer::s_localFilename, "busy"), ERROR_LOADING);
  EXPECT_TRUE(m_log.Contains("KxCategoryAgent::loadDatabase: rename failed for Kestrion.xfr.tmp"));
  EXPECT_TRUE(m_events.HasEvent(0x41460021));
  EXPECT_EQ(m_events.ArgsOf(0x41460001), "");
  EXPECT_TRUE(m_events.HasEvent(0x41460001));
  EXPECT_TRUE(Exists("Kestrion"));
  EXPECT_TRUE(Answers("www.alpha.com"));
}

TEST_F(CategoryLoadTest, LookupsRunDuringSwaps) {
  Db(7, "www.alpha.com").Write(KxDbTransfer::s_databaseFilename, true);
  ASSERT_EQ(agent().loadDatabase("Kestrion", "Kestrion"), SUCCEEDED);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> lookups{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        KxUrl url("http://www.alpha.com/");
        KxCategoryAgent::Categories_t cats;
        agent().lookupCategoriesOnly(url, cats, nullptr);
        ++lookups;
      }
    });
  }
  while (lookups == 0) std::this_thread::yield();
  for (std::uint32_t v = 8; v < 12; ++v) {
    Db(v, "www.alpha.com").Write(KxDbTransfer::s_localFilename, true);
    EXPECT_EQ(agent().loadDatabase(KxDbTransfer::s_localFilename, "Kestrion"), SUCCEEDED);
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(Answers("www.alpha.com"));
}

TEST_F(CategoryLoadTest, LoaderThreadPostsTheFirstLoadWithAndWithoutAFile) {
  for (bool withFile : {false, true}) {
    if (withFile) Db(7, "www.alpha.com").Write(KxDbTransfer::s_databaseFilename, true);
    kxdbtest::Agents agents;  // a fresh agent for each start
    KxDbTransferConfigurationCache cache;
    cache.SetBytesDone(5);
    KxDbLoaderThread loader(&cache, 1);
    loader.Start();
    EXPECT_TRUE(agents.category.WaitForDBLoad(5000)) << withFile;
    KxThread::WaitForThread(&loader);
    EXPECT_EQ(cache.GetState(), 0u);
    EXPECT_EQ(cache.GetBytesDone(), 0u);
    EXPECT_EQ(KxCategoryAgentTestPeer::Database(agents.category) != nullptr, withFile);
  }
}

}  // namespace
