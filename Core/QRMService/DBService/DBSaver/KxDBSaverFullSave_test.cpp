// A whole save: a generated master database loaded by the section loaders,
// written into a seeded broker once.
#include <gtest/gtest.h>

#include "IWorkspace.h"
#include "KxCategorySections.h"
#include "KxClassSections.h"
#include "KxDBSaverTestSupport.h"
#include "KxDatabaseForTests.h"
#include "KxSafeSearchSection.h"
#include "TempCwd.h"

using namespace kxsavertest;

namespace {

// Puts into one file a section for each kind of record the test looks for afterwards.
void WriteFullSaveDb(const std::string& file) {
  kxdbgen::KxMasterDbBuilder b = kxdbtest::DatedDb(5);
  b.AddSite(kxdbtest::SimpleSite({"h.test"}, {}, {1}));
  b.AddSection(290, kxdbgen::EncodeCategoryEntriesSection(
                        {{1, 0, 4, {{0, "Games", "Game sites"}}}, {2, 0, 0, {{0, "Gambling", "Bets"}}}}));

  // Protocol 30 belongs to group 3 and has initial disposition 4, which the saver treats as
  // permit; hence "Quake - Permitted" in the alert below.
  b.AddSection(307, kxdbgen::EncodeProtocolSection({{3, {{0, "Games"}}}},
                                                   {{30, 3, 4, {{0, "Quake"}}, {"udp 27960"}}}));

  // Class 5 lists category 2, which shows up in the dump as " link 2/5".
  b.AddSection(262, kxdbgen::EncodeRiskClassSection({{3501, 5, {{0, "Risky", "Risky sites"}}, {2}, ""}}));

  kxdbgen::SafeSearchSection ss;
  ss.pairs = {{1, "safe", "on"}};
  ss.hostnames = {{1, {"search.test"}}};
  ss.names = {{1, {{0, "Search"}}}};
  b.AddSection(309, kxdbgen::EncodeSafeSearchSection(ss, true));
  b.Write(file, false);
}

TEST(FullSaveTest, OneCommitAlertsInOrderAndASecondSaveWritesNothing) {
  SaverFixture fx;
  kxtest::TempCwd cwd;
  kxdbtest::Agents agents;
  // Group 9 is absent from the generated database, yet the save keeps it, because
  // DeleteProtocolGroups skips that number.
  fx.fx.Root().Category(64, "User-Defined").ProtocolGroup(9, "User-Defined").LoggingDisposition(1026, "Permit");
  // The protocol alert takes its wording from disposition 1050, so it reads "Permitted" and not
  // the "Permit" of 1026.
  fx.fx.Root().LoggingDisposition(1050, "Permitted");
  fx.Connect();

  WriteFullSaveDb("full.db");
  KxDBSaver saver;
  testing::internal::CaptureStdout();
  kxdbtest::Loaded loaded = kxdbtest::LoadDb("full.db", saver);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded.db);
  ASSERT_EQ(saver.GetCategoryRef().size(), 2u);
  ASSERT_EQ(saver.GetProtocolRef().categories.size(), 1u);
  ASSERT_EQ(saver.GetSafeSearchRef().size(), 1u);
  // Keep the seeded "User-Defined" category and group.
  saver.GetCategoryRef().push_back(Record(64, "User-Defined"));
  saver.GetCategoryRef().back().categoryDescription = kstr::LocString();
  saver.GetCategoryRef().back().severity = MXE::ICategory::Severity::None;
  saver.GetCategoryRef().back().hierarchy = 0;
  saver.GetCategoryRef().back().reputation = MXE::ICategory::kNoReputation;

  ChangeTypeListener listener;
  kstr::PolicyBroker::IWorkspacePtr watcher = fx.fx.NewWorkspace();
  watcher->Subscribe(true, listener);
  saver.Save(5);
  // Pending notifications have to be delivered before the listener is asked what it saw.
  fx.fx.FlushNotifications();
  EXPECT_TRUE(listener.Saw(MXE::kCategoryType));
  EXPECT_TRUE(listener.Saw(MXE::kProtocolType));
  watcher->Subscribe(false, listener);

  auto alerts = fx.alerting.Alerts();
  // The new risk class raises no alert of its own, so the count is three.
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].messageId, "mxe_system_db_updated_cat_added");
  EXPECT_EQ(alerts[1].messageId, "mxe_system_db_updated_prot_added");
  EXPECT_EQ(alerts[1].parameters, std::vector<std::string>{"\n  Quake - Permitted"});
  EXPECT_EQ(alerts[2].messageId, "mxe_system_safe_search_added");

  const std::string dump = fx.Dump();
  EXPECT_NE(dump.find("protocol 30 Quake in 3 [udp 27960]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("risk class 5 Risky Risky sites"), std::string::npos) << dump;
  EXPECT_NE(dump.find(" link 2/5\n"), std::string::npos) << dump;

  // A fresh saver is needed: the protocol alert lists are not cleared by a save, so the first
  // instance would report Quake again.
  KxDBSaver again;
  kxdbtest::Loaded reloaded = kxdbtest::LoadDb("full.db", again);
  // The reloaded file lacks category 64, which was added by hand above; without this copy it would
  // look deleted.
  again.GetCategoryRef() = saver.GetCategoryRef();
  again.Save(5);
  // The alerts pile up in the fixture, so an unchanged count of three means the second save raised
  // none.
  EXPECT_EQ(fx.alerting.Alerts().size(), 3u);
  EXPECT_EQ(fx.Dump(), dump);
}

}  // namespace
