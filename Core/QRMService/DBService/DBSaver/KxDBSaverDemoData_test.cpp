// The demo's master database and its policy seed (scripts/run-data) list the
// same categories and protocols: the first save of a fresh demo finds them
// equal and writes none of them (a write there reloads the policies while the
// walk-through runs, and its lists stop the warnings of an empty database).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <json/json.h>

#include "IWorkspace.h"
#include "KxDBSaverTestSupport.h"
#include "KxDatabaseForTests.h"
#include "KxMasterDbDescription.h"
#include "PolicySeeder.h"
#include "TempCwd.h"

using namespace kxsavertest;

namespace {

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

std::string ReadRunData(const std::string& name) {
  std::ifstream in(std::string(KX_RUN_DATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DemoDataTest, TheFirstSaveFindsTheSeedEqualToTheDatabase) {
  SaverFixture fx;
  kxtest::TempCwd cwd;
  kxdbtest::Agents agents;
  Json::Value seed;
  ASSERT_TRUE(Json::Reader().parse(ReadRunData("policy-seed.json"), seed));
  {
    kstr::PolicyBroker::IViewPtr view =
        fx.fx.NewWorkspace()->CreateView(kstr::PolicyBroker::IWorkspace::LatestView);
    kxpeers::PolicySeeder::Seed(*view, seed);
  }
  fx.Connect();

  kxdbgen::KxMasterDbBuilder builder;
  kxdbgen::LoadDescription(ReadRunData("masterdb.json"), builder);
  builder.Write("demo.db", false);
  KxDBSaver saver;
  kxtest::LogCapture log("FilteringService.Database", kstr::diag::LV_DEBUG);
  testing::internal::CaptureStdout();
  kxdbtest::Loaded loaded = kxdbtest::LoadDb("demo.db", saver);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded.db);
  EXPECT_FALSE(log.Contains("directory entry not found")) << Joined(log.Lines());
  ASSERT_FALSE(saver.GetCategoryRef().empty());
  ASSERT_FALSE(saver.GetProtocolRef().categories.empty());

  ChangeTypeListener listener;
  kstr::PolicyBroker::IWorkspacePtr watcher = fx.fx.NewWorkspace();
  watcher->Subscribe(true, listener);
  saver.Save(1);
  fx.fx.FlushNotifications();
  watcher->Subscribe(false, listener);
  for (const char* empty : {"Database Cateogry list is empty.", "Database Protocol list is empty."}) {
    EXPECT_FALSE(log.Has(kstr::diag::LV_WARN, empty)) << empty;
  }
  for (std::uint16_t type : {MXE::kCategoryType, MXE::kProtocolType, MXE::kProtocolGroupType}) {
    EXPECT_FALSE(listener.Saw(type)) << "type " << type << " written:\n" << Joined(log.Lines());
  }
  EXPECT_TRUE(fx.alerting.Alerts().empty());
}

}  // namespace
