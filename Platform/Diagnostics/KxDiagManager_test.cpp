/*
 * Exercises the process-wide diagnostics manager through small reporting objects: the shared
 * inspection registry first, then level and output configuration, then manager lifetime. Registry,
 * log configuration and managers outlive a single test, so the fixture resets the platform before
 * and after each test that uses it. Registry checks read back the ordered pairs an inspection
 * collects; configuration checks call Initialize and then ask loggers what they let through.
 */
#include "KxDiagManager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "DiagIds.h"
#include "InspectionProbe.h"
#include "KxLogger.h"
#include "LogCapture.h"
#include "LogConfig.h"
#include "ResetPlatform.h"
#include "TempCwd.h"

namespace {

using kstr::diag::KxDiagManager;
using kstr::diag::KxInspectable;
using kstr::diag::KxInspector;
using kstr::diag::KxLogger;
using kstr::diag::LogConfig;
typedef KxInspector::Values Values;

class Counter : public KxInspectable {
 public:
  explicit Counter(std::string id) : m_id(std::move(id)) {}
  void HandleInspection(KxInspector& in) override {
    in.report("id", m_id);
    in.report("count", 42u);
    in.reportMultiLineValue("text", "a\r\nb\r\n");
  }

 private:
  std::string m_id;
};

class DiagManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  void TearDown() override {
    // The environment belongs to the process, so a level left set here would reach a later test
    // that calls Initialize.
    unsetenv("KX_LOG_LEVEL");
    kxtest::ResetPlatform();
  }
};

TEST_F(DiagManagerTest, InspectReportsInRegistrationOrder) {
  Counter a("a"), b("b");
  KxDiagManager::AddInspectable("Test.Shared", &a);
  KxDiagManager::AddInspectable("Test.Shared", &b);
  KxDiagManager::AddInspectable("Test.Shared", &a);  // same pair once
  // a stays ahead of b: adding it again neither moves it to the end nor makes it report twice.
  const Values expected = {{"id", "a"}, {"count", "42"}, {"text", "a\r\nb\r\n"},
                           {"id", "b"}, {"count", "42"}, {"text", "a\r\nb\r\n"}};
  EXPECT_EQ(kxtest::Inspect("Test.Shared"), expected);
  EXPECT_TRUE(kxtest::Inspect("Test.Other").empty());
}

TEST_F(DiagManagerTest, RemoveTakesOnlyWhatIsOwn) {
  Counter a("a"), b("b");
  KxDiagManager::AddInspectable("Test.Shared", &a);
  KxDiagManager::AddInspectable("Test.Shared", &b);
  KxDiagManager::RemoveInspectable("Test.Shared");  // two holders: nothing removed
  // Two holders with three pairs each give 6; had the removal by name taken one of them, 3 would
  // be left.
  EXPECT_EQ(kxtest::Inspect("Test.Shared").size(), 6u);
  KxDiagManager::RemoveInspectable("Test.Shared", &a);
  EXPECT_EQ(kxtest::Inspect("Test.Shared"), (Values{{"id", "b"}, {"count", "42"}, {"text", "a\r\nb\r\n"}}));
  KxDiagManager::RemoveInspectable("Test.Shared", &a);  // not registered: no effect on b
  EXPECT_EQ(kxtest::Inspect("Test.Shared").size(), 3u);
  KxDiagManager::RemoveInspectable("Test.Shared");  // sole holder
  EXPECT_TRUE(kxtest::Inspect("Test.Shared").empty());
}

TEST_F(DiagManagerTest, DestroyedInspectableLeavesNoRegistration) {
  // Declared outside the block, so it is still registered when gone is destroyed at the closing
  // brace.
  Counter keep("keep");
  {
    Counter gone("gone");
    KxDiagManager::AddInspectable("Test.One", &gone);
    KxDiagManager::AddInspectable("Test.Two", &gone);
    KxDiagManager::AddInspectable("Test.Two", &keep);
  }
  EXPECT_TRUE(kxtest::Inspect("Test.One").empty());
  EXPECT_EQ(kxtest::Inspect("Test.Two").at(0).second, "keep");
  EXPECT_EQ(KxDiagManager::GetInspectableNames(), (std::vector<std::string>{"Test.Two"}));
}

TEST_F(DiagManagerTest, ResetPlatformClearsRegistryAndRunsHooks) {
  Counter a("a");
  KxDiagManager::AddInspectable("Test.Reset", &a);
  LogConfig::Instance().SetLevel("Test.Reset", kstr::diag::LV_TRACE);
  std::string order;
  kxtest::AddResetHook("test.first", [&] { order += "1"; });
  kxtest::AddResetHook("test.second", [&] { order += "2"; });
  kxtest::ResetPlatform();
  EXPECT_EQ(order, "21");  // later registrations first
  EXPECT_TRUE(kxtest::Inspect("Test.Reset").empty());
  EXPECT_FALSE(KxLogger("Test.Reset").isEnabled(kstr::diag::LV_DEBUG));
  // order is destroyed when the body ends, yet TearDown resets once more, so no hook that refers
  // to it may remain; empty ones go in under the same names.
  kxtest::AddResetHook("test.first", [] {});
  kxtest::AddResetHook("test.second", [] {});
}

TEST_F(DiagManagerTest, DiagIniLevelsAndOutputFile) {
  kxtest::TempCwd cwd;
  kxtest::WriteIni("diag.ini", {{"Levels", {{"Test.Ini", "10000"}, {"Test.Ini.Quiet", "40000"}, {"Test.Bad", "loud"}}},
                                {"Output", {{"File", "out.log"}}}});
  // The capture has to exist before Initialize, which logs the rejected level while it applies the
  // file.
  kxtest::LogCapture cap("Diagnostics", kstr::diag::LV_WARN);
  EXPECT_FALSE(KxDiagManager::Initialize("proc", cwd.path(), false));  // one bad level
  EXPECT_TRUE(cap.Has(kstr::diag::LV_WARN, "[Levels] Test.Bad: not a level number"));
  EXPECT_EQ(KxDiagManager::GetInstance()->GetName(), "proc");
  EXPECT_EQ(KxDiagManager::GetInstance()->GetPort(), 0);

  // Test.Ini.Child has no entry and takes 10000 from its prefix Test.Ini. Test.Ini.Quiet has its
  // own 40000, which wins over the shorter prefix, so even WARN is off.
  KxLogger ini("Test.Ini.Child"), quiet("Test.Ini.Quiet"), other("Test.Other");
  EXPECT_TRUE(ini.isEnabled(kstr::diag::LV_DEBUG));
  EXPECT_FALSE(quiet.isEnabled(kstr::diag::LV_WARN));
  EXPECT_FALSE(other.isEnabled(kstr::diag::LV_INFO));  // root 30000
  EXPECT_TRUE(other.isEnabled(kstr::diag::LV_WARN));

  DIAG_LOG(ini, kstr::diag::LV_DEBUG, "first record");
  DIAG_LOG(ini, kstr::diag::LV_INFO, "second record");
  // Read while the log still has the file open, so both records must have reached it before
  // Terminate.
  std::ifstream in(cwd.path() + "/out.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("DEBUG [Test.Ini.Child] first record\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("INFO [Test.Ini.Child] second record\n"), std::string::npos) << text.str();
  KxDiagManager::Terminate();  // closes the file before TempCwd removes it
}

TEST_F(DiagManagerTest, EnvironmentOverridesTheRootLevel) {
  kxtest::TempCwd cwd;  // no diag.ini: defaults
  // Made once, before the first Initialize: the logger has to follow each later change of the root
  // level.
  KxLogger log("Test.Env");
  struct Case {
    const char* env;
    bool ok;
    int root;
  };
  // The order matters for the last case: it runs after root was 50000, so 30000 shows that an
  // unreadable value falls back to the default instead of keeping the previous level.
  const Case cases[] = {{nullptr, true, 30000}, {"10000", true, 10000}, {"50000", true, 50000}, {"loud", false, 30000}};
  for (const Case& c : cases) {
    if (c.env) {
      setenv("KX_LOG_LEVEL", c.env, 1);
    } else {
      unsetenv("KX_LOG_LEVEL");
    }
    EXPECT_EQ(KxDiagManager::Initialize("proc", cwd.path(), false), c.ok) << (c.env ? c.env : "unset");
    EXPECT_EQ(LogConfig::Instance().EffectiveLevel("Test.Env"), c.root) << (c.env ? c.env : "unset");
    // The threshold is inclusive: a record exactly at the root level passes, one below it does
    // not.
    EXPECT_TRUE(log.isEnabled(c.root));
    EXPECT_FALSE(log.isEnabled(c.root - 1));
  }
}

TEST_F(DiagManagerTest, ServiceInstancesAndLifecycle) {
  KxDiagManager* a = KxDiagManager::GetInstance("SvcA");
  EXPECT_EQ(KxDiagManager::GetInstance("SvcA"), a);
  EXPECT_NE(KxDiagManager::GetInstance("SvcB"), a);
  EXPECT_EQ(a->GetName(), "SvcA");
  EXPECT_TRUE(a->Start());
  EXPECT_TRUE(a->IsStarted());
  KxDiagManager::Terminate();
  // The pointer is still usable after Terminate, which stops managers but does not destroy them.
  EXPECT_FALSE(a->IsStarted());
}

TEST(DiagIds, WideAndIds) {
  // The wide text comes out as UTF-8: U+00E9 takes the two bytes c3 a9 and U+20AC the three bytes
  // e2 82 ac.
  EXPECT_EQ(kstr::diag::wide(L"caf\u00e9 \u20ac"), "caf\xc3\xa9 \xe2\x82\xac");
  EXPECT_EQ(kstr::diag::wide(static_cast<const wchar_t*>(nullptr)), "");
  EXPECT_EQ(std::string(kstr::diag::ROOT_ID), "");
  EXPECT_EQ(std::string(kstr::diag::LOGGER_ID), "Logger");
  EXPECT_EQ(std::string(kstr::diag::INSPECTOR_ID), "Inspector");
}

}  // namespace
