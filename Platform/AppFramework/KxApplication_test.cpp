#include "KxApplication.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include "BasicException.h"
#include "EventLogCapture.h"
#include "KxLogger.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"
#include "TestApplication.h"

namespace {

using namespace std;  // event streams end with a bare `ends` or `endl`, as callers write them

class KxApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  void TearDown() override { kxtest::ResetPlatform(); }
};

TEST_F(KxApplicationTest, TestBinaryHasAnApplicationThatATestCanRemove) {
  ASSERT_TRUE(KxApplication::Exists());
  EXPECT_EQ(&kxtest::TestApplication::Instance(), KxApplication::Itself());
  {
    kxtest::ScopedSingleton<KxApplication> none(nullptr);
    EXPECT_FALSE(KxApplication::Exists());
    EXPECT_EQ(nullptr, KxApplication::Itself());
  }
  EXPECT_TRUE(KxApplication::Exists());
}

TEST_F(KxApplicationTest, ConstructingMakesTheProcessApplicationAndDestroyingRestores) {
  KxApplication* before = KxApplication::Itself();
  {
    KxApplication app(L"Rule Desk");
    EXPECT_EQ(&app, KxApplication::Itself());
    EXPECT_EQ(L"Rule Desk", app.GetApplicationName());
  }
  EXPECT_EQ(before, KxApplication::Itself());
}

TEST_F(KxApplicationTest, EventCarriesIdComponentSeverityAndArguments) {
  kxtest::EventLogCapture events;
  const KxWString name = L"KxQRMService";
  KxIString locale(std::string_view("de_DE.\xc3\xa9"), "UTF8");
  const unsigned short number = 7;
  KxApplication::Itself()->Log(0x41900001, 0x1908000, "KxQRMService.cpp", 42, -1)
      << name << locale << "text" << number << 0x31970003u << ends;
  KxApplication::Itself()->Log(0x10010001, 0x1518000, "KxDALTHeader.cpp", 7, 2) << std::hex << 255u << endl;

  const std::vector<KxEventRecord> all = events.Events();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(0x41900001u, all[0].messageId);
  EXPECT_EQ(0x1908000u, all[0].component);
  EXPECT_EQ("KxQRMService.cpp", all[0].file);
  EXPECT_EQ(42, all[0].line);
  EXPECT_EQ(-1, all[0].severity);
  EXPECT_EQ((std::vector<std::string>{"KxQRMService", "de_DE.\xc3\xa9", "text", "7", "831979523"}), all[0].args);
  EXPECT_EQ(2, all[1].severity);
  EXPECT_EQ("ff", events.ArgsOf(0x10010001));
  EXPECT_TRUE(events.HasEvent(0x41900001, 0x1908000));
  EXPECT_FALSE(events.HasEvent(0x41900001, 0x1518000));
}

TEST_F(KxApplicationTest, EventIsSentOnceAtEndsOrWhenTheStreamGoesAway) {
  kxtest::EventLogCapture events;
  {
    KxLogStream s = KxApplication::Itself()->Log(0x215A0001, 0x15A8000, __FILE__, __LINE__, -1);
    s << ends;
    EXPECT_TRUE(s.IsSent());
    s << "late" << ends;  // ignored: the event is gone
  }
  {
    KxLogStream s = KxApplication::Itself()->Log(0x315C0013, 0x15C8000, __FILE__, __LINE__, -1);
    s << L"/var/das";  // never ended
    EXPECT_TRUE(events.Events().size() == 1);
  }
  const std::vector<KxEventRecord> all = events.Events();
  ASSERT_EQ(2u, all.size());
  EXPECT_TRUE(all[0].args.empty());
  EXPECT_EQ((std::vector<std::string>{"/var/das"}), all[1].args);
}

TEST_F(KxApplicationTest, EventsAndReportsReachTheEventLogger) {
  kxtest::LogCapture log("EventLog", kstr::diag::LV_TRACE);
  kxtest::EventLogCapture events;
  KxApplication::Itself()->Log(0x41900003, 0x1908000, "a.cpp", 1, -1) << 5u << ends;
  KxApplication::Itself()->Log(0x21900008, 0x1908000, "a.cpp", 2, -1) << "C" << ends;
  KxApplication::Itself()->Log(0x11900007, 0x1908000, "a.cpp", 3, -1) << ends;
  KxApplication::Itself()->Log(0x10010001, 0x1518000, "a.cpp", 4, 1) << "bad header" << ends;
  KxApplication::Itself()->Trace(std::string("KxDALTTcpConnection: idle connection closed"), "b.cpp", 9);
  KxApplication::Itself()->Trace(KxWString(L"wide \u00fc"), "b.cpp", 10);

  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "event 0x41900003 component 0x1908000: 5"));
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN, "event 0x21900008"));
  EXPECT_TRUE(log.Has(kstr::diag::LV_INFO, "event 0x11900007"));
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "event 0x10010001 component 0x1518000: bad header"));
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN, "KxDALTTcpConnection: idle connection closed"));

  ASSERT_EQ(2u, events.Reports().size());
  EXPECT_EQ("b.cpp", events.Reports()[0].file);
  EXPECT_EQ(9, events.Reports()[0].line);
  EXPECT_TRUE(events.HasReport("wide \xc3\xbc"));
  EXPECT_FALSE(events.HasReport("absent"));
}

TEST_F(KxApplicationTest, CurrentWorkingDirectoryEndsWithSlash) {
  kxtest::TempCwd cwd;
  EXPECT_EQ(cwd.path() + "/", KxApplication::GetCurrentWorkingDirectory());
  const std::string dir = cwd.path();
  ASSERT_EQ(0, ::chdir("/"));
  EXPECT_EQ("/", KxApplication::GetCurrentWorkingDirectory());
  ASSERT_EQ(0, ::chdir(dir.c_str()));
}

TEST_F(KxApplicationTest, RemovedWorkingDirectoryThrows) {
  kxtest::TempCwd cwd;
  ASSERT_EQ(0, ::mkdir("gone", 0700));
  ASSERT_EQ(0, ::chdir("gone"));
  ASSERT_EQ(0, ::rmdir((cwd.path() + "/gone").c_str()));
  EXPECT_THROW(KxApplication::GetCurrentWorkingDirectory(), kstr::SysException);
  ASSERT_EQ(0, ::chdir(cwd.path().c_str()));
}

}  // namespace
