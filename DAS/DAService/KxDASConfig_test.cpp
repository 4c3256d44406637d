/*
 * Tests the configuration object in both modes. The UID fixture writes ini and JSON files into a
 * temporary directory and judges reloads by the forests, the scheduler's call count and captured
 * log lines. The framework fixture seeds a simulated store, fires notices by hand and counts the
 * reads and status writes that the simulated accessor recorded. Both reset the platform before and
 * after each test, because the simulated services and the logger are shared by the whole process.
 */
#include "KxDASConfig.h"

#include <gtest/gtest.h>

#include <sstream>

#include "BrovleSimReset.h"
#include "KxBrovleSimStore.h"
#include "KxDASIniParams.h"
#include "KxDASLogger.h"
#include "KxDASScheduler.h"
#include "KxInetAddress.h"
#include "KxSimDASConfiguration.h"
#include "DirsyncTestLog.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "TempCwd.h"

namespace {

std::string Forest(const std::string& host, const std::string& contexts) {
  return R"({"server_name": ")" + host + R"(", "admin_user": "u", "admin_password": "p", "forest_context": [)" +
         contexts + "]}";
}

std::string Context(const std::string& dn, int custom = 0) {
  // The J delimiter is needed because the text holds a parenthesis followed by a quote, which
  // would end a plain raw string. The flag is an int so that tests can also pass values other than
  // 0 and 1.
  return R"({"ContextName": ")" + dn + R"(", "ForestUseCustomFilters": )" + std::to_string(custom) +
         R"J(, "ForestUserFilter": "(u=1)"})J";
}

class KxDASConfigUidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver.Add(KxInetAddress::GetHostname(), {"127.0.0.1"});
    kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.5"}}}});
    kxtest::WriteIni("das.ini", {{"DAS", {{"SupportUIDService", "1"}}}, {"UIDService", {}}, {"LDAP", {}}});
    kxtest::WriteFile("das.json", R"({"ldap_forest": []})");
    // Built after the files are written, so that its settings come from them.
    params = std::make_unique<KxDASIniParams>();
    config.SetIniParams(params.get());
  }
  void TearDown() override { kxtest::ResetPlatform(); }

  void Load(const std::string& forests, bool global = true) {
    kxtest::WriteFile("das.json", R"({"ldap_forest": [)" + forests + "]}");
    // The parameters must be read again first, since UpdateConfiguration takes its record from
    // them and not from the disk.
    params->ReadFileFromDisk("das.ini");
    config.UpdateConfiguration(global);
  }
  int Count(const std::string& text) const { return kxtest::CountLines(capture, text); }

  // Declared first, so the platform is reset before the resolver, the directory, the capture and
  // the configuration are built.
  struct Reset {
    Reset() { kxtest::ResetPlatform(); }
  } reset;
  kxnettest::ScopedResolver resolver;
  kxtest::TempCwd cwd;
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
  // Declared before config and so destroyed after it, which keeps the borrowed pointer in config
  // valid to the end.
  std::unique_ptr<KxDASIniParams> params;
  KxDASConfig config{true};
};

// Shows that a reload adds or replaces forests by host but does not drop absent ones, and that the
// scheduler hears of global reloads alone.
TEST_F(KxDASConfigUidTest, ReloadsKeepOrReplaceForests) {
  KxDASScheduler scheduler(config, *params);
  Load(Forest("a.example", Context("dc=a")));
  KxDASLDAPForest* a = config.GetForest("a.example");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(1, scheduler.UpdateConfigCalls());
  // No forests, then another host: the first host's forest stays.
  Load("");
  EXPECT_EQ(a, config.GetForest("a.example"));
  Load(Forest("b.example", Context("dc=b")), false);
  EXPECT_EQ(a, config.GetForest("a.example"));
  EXPECT_NE(nullptr, config.GetForest("b.example"));
  EXPECT_EQ(nullptr, config.GetForest("A.example"));
  // The first load and the empty one were global; the one for b.example was not, hence 2.
  EXPECT_EQ(2, scheduler.UpdateConfigCalls());
  // One host twice: the second replaces (and frees) the first.
  Load(Forest("a.example", Context("dc=first")) + "," + Forest("a.example", Context("dc=second")));
  // A single context shows that the second entry replaced the first instead of being merged into
  // it. The pointer a is dangling from here on and must not be used.
  ASSERT_EQ(1u, config.GetForest("a.example")->Contexts().size());
  EXPECT_EQ("dc=second", config.GetForest("a.example")->Contexts()[0]->Context());
}

TEST_F(KxDASConfigUidTest, CustomFiltersOnlyForFlagOne) {
  // The second context passes flag 2 with the same filter text, which must be ignored; its name
  // also has a comma, which must not split it.
  Load(Forest("h", Context("dc=one", 1) + "," + Context("ou=x,dc=two", 2)));
  const auto& contexts = config.GetForest("h")->Contexts();
  ASSERT_EQ(2u, contexts.size());
  EXPECT_TRUE(contexts[0]->UseCustomFilters());
  EXPECT_EQ("(u=1)", contexts[0]->UserFilter());
  EXPECT_FALSE(contexts[1]->UseCustomFilters());
  EXPECT_EQ("", contexts[1]->UserFilter());
}

TEST_F(KxDASConfigUidTest, DeferredWhileAJobRuns) {
  KxDASScheduler scheduler(config, *params);
  Load(Forest("h", Context("dc=one")));
  KxDASLDAPForest* held = config.GetForest("h");
  const KxDASContext* context = held->Contexts()[0];
  // Stands in for a running job that holds the forest and context pointers taken above.
  config.MayUpdate(false);
  Load(Forest("h", Context("dc=two")));
  EXPECT_EQ(held, config.GetForest("h"));
  EXPECT_EQ("dc=one", context->Context());  // still alive (ASan)
  EXPECT_EQ(1, scheduler.UpdateConfigCalls());
  EXPECT_EQ(1, Count("Configuration reload deferred while a job runs"));
  config.MayUpdate(true);
  // No new read of the files is needed: the deferred Load had already put dc=two into the
  // parameters, and just the reload was held back. It is not global, so the scheduler's count
  // stays at 1.
  config.UpdateConfiguration(false);
  EXPECT_EQ("dc=two", config.GetForest("h")->Contexts()[0]->Context());
  EXPECT_EQ(1, scheduler.UpdateConfigCalls());
}

TEST_F(KxDASConfigUidTest, StatusAndCounterLines) {
  config.SetDSStatus(STATUS_NETWORK);
  EXPECT_EQ(1, Count("Current Status DAS Status  = 1"));
  EXPECT_EQ(1, Count("Current Status Sync Status = -1"));
  // Two status lines and twelve counter lines make 14 for one change.
  EXPECT_EQ(14, Count("Current Status "));
  EXPECT_EQ(1, Count("Current Status usersFilteredBadEmail = 0"));
  config.ResetCounters();
  // Drops the lines of the reset, so that the next counts cover a single report.
  capture.Clear();
  config.SetDASCounters(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
  // The synchronisation status prints as -1, which does not contain the searched text, so 12 + 1
  // lines match.
  EXPECT_EQ(13, Count(" = 1"));  // the twelve counters and the DAS status
  EXPECT_EQ(1, Count("Current Status groupsProcessed = 1"));
  DASStatusData status;
  KxDASLogger::s_tLogger.GetStatus(status);
  EXPECT_EQ(1u, status.usersFilteredBadEmail);
  // The total was 1, so this brings it to 4294967295, the largest 32-bit value; the next increment
  // wraps it to 0.
  config.SetDASCounters(4294967294u, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  capture.Clear();
  config.SetDASCounters(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(1, Count("Current Status groupsProcessed = 0"));
}

TEST_F(KxDASConfigUidTest, PrintSelfAndFailedRead) {
  Load(Forest("h", Context("dc=one")));
  std::ostringstream out;
  config.PrintSelf(out, KxPrintSelf::eGeneral);
  // The fixture's files give no days, so 127 comes from a default.
  EXPECT_NE(std::string::npos, out.str().find("    Days: 127\n"));
  EXPECT_NE(std::string::npos, out.str().find("    Hostname: h\n"));
  KxDASLDAPForest* before = config.GetForest("h");
  // Without parameters the read fails before anything is replaced, so the same forest pointer must
  // come back afterwards.
  config.SetIniParams(nullptr);
  config.UpdateConfiguration(true);
  EXPECT_EQ(1, Count("Getting configuration settings from das.ini has failed"));
  EXPECT_EQ(before, config.GetForest("h"));
}

class KxDASConfigFrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    Json::Value das;
    das["days"] = 127;
    das["syncServiceAddress"] = "sync.example";
    das["syncServicePort"] = 8443;
    Json::Value forest;
    forest["hostname"] = "dc1";
    Json::Value context;
    context["context"] = "dc=x";
    forest["contexts"].append(context);
    das["forests"].append(forest);
    // The section has to be stored before a test builds its configuration object, because
    // construction already triggers a read.
    KxBrovleSimStore::Instance().SetSection("das", das);
  }
  void TearDown() override { kxtest::ResetPlatform(); }
  static int Reads() {
    int n = 0;
    // Each comparison adds 1 or 0, so n is the number of recorded reads.
    for (const std::string& c : sim().Calls()) n += c == "GetDASConfig";
    return n;
  }
  static KxSimDASConfiguration& sim() { return KxSimDASConfiguration::Instance(); }
};

TEST_F(KxDASConfigFrameworkTest, NoticesAndStatusBlock) {
  {
    // Lives in an inner block, so that its destructor has run when the deregistration is checked
    // at the end.
    KxDASConfig config(false);
    EXPECT_TRUE(sim().Called("RegisterCallback Connection"));
    EXPECT_TRUE(sim().Called("RegisterCallback /DAS"));
    EXPECT_TRUE(sim().Called("RegisterCallback /DirectoryService/Ldap/UseCustomFilters"));
    // The simulated connection is made at registration: one reload.
    EXPECT_EQ(1, Reads());
    ASSERT_NE(nullptr, config.GetForest("dc1"));
    EXPECT_EQ("sync.example", config.GetSyncServAddress());
    EXPECT_EQ(8443, config.GetSyncServPort());

    sim().FireConnection(KxRemoteObject::CONNECTION_LOST);
    // Losing the connection must not cause a read.
    EXPECT_EQ(1, Reads());
    config.MayUpdate(false);
    sim().FireConnection(KxRemoteObject::CONNECTED);
    sim().FireCallback(L"/DAS");
    // Both notices came while updates were off. They are dropped before the accessor is asked, so
    // the count stays at 1, and switching updates on again does not replay them.
    EXPECT_EQ(1, Reads());
    config.MayUpdate(true);
    sim().FireConnection(KxRemoteObject::CONNECTED);
    EXPECT_EQ(2, Reads());
    sim().FireCallback(L"/DirectoryService/Ldap/UseCustomFilters");
    EXPECT_EQ(3, Reads());

    config.SetDSStatus(STATUS_AUTH);
    config.SetDASCounters(1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7);
    const auto writes = sim().StatusWrites();
    // One record per change: the status first, then the counters. The earlier reloads wrote none.
    ASSERT_EQ(2u, writes.size());
    EXPECT_EQ(STATUS_AUTH, writes[0].dsStatus);
    // The synchronisation status was not set, yet it travels in the same record with its initial
    // value.
    EXPECT_EQ(STATUS_NONE, writes[0].ssStatus);
    EXPECT_EQ(2u, writes[1].groupsAdded);
    EXPECT_EQ(7u, writes[1].usersFilteredBadEmail);

    kxtest::LogCapture capture("DAS", kstr::diag::LV_DEBUG);
    // A non-zero code makes the read fail; the error must be logged and the forest loaded earlier
    // must remain.
    sim().SetCode("GetDASConfig", 5);
    config.UpdateConfiguration(true);
    EXPECT_TRUE(capture.Contains("Getting configuration settings from Policy Server has failed"));
    EXPECT_NE(nullptr, config.GetForest("dc1"));
  }
  EXPECT_TRUE(sim().Called("DeregisterCallback /DAS"));
}

}  // namespace
