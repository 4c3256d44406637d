/*
 * Runs KxDBSaver against a fake policy broker and checks what reaches the store, what is logged
 * and which agent does the writing. A typical test connects the fixture, fills a saver's category
 * or file type list, calls Save or SaveCategories with a version, and reads the result back
 * through Has. Failures are armed on the fake broker by operation name before the save that should
 * meet them. The outage record, the published agent and the ini parameters are reached through
 * static calls, so tests that depend on the outage record reset it first.
 */
#include "KxDBSaver.h"

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "IFileType.h"
#include "IVersionedObject.h"
#include "InspectionProbe.h"
#include "KxDBSaverTestSupport.h"
#include "PolicyExceptions.h"
#include "ScopedSingleton.h"

using namespace kxsavertest;
using kstr::WebFilter::DBSaver::FileType_wt;

namespace {

std::string Exceptions() {
  for (const auto& [key, value] : kxtest::Inspect("FilteringService.BrokerAgent")) {
    if (key == "TotalExceptionCount") return value;
  }
  return "<none>";
}

class DBSaverFrameTest : public ::testing::Test {
 protected:
  DBSaverFrameTest() { fx.fx.Root().Category(64, "User-Defined"); }

  // Replaces the whole category list with one record, so a second call on the same saver drops the
  // first record. FillNew(saver, 200) leaves a single category 200 named "New 200".
  void FillNew(KxDBSaver& saver, std::uint16_t number) {
    saver.GetCategoryRef() = {Record(number, "New " + std::to_string(number))};
  }
  // Calls Committed before the lookup, and the reader's first use logs on to the broker. A test
  // that counts logons must therefore call this once before it takes its baseline.
  bool Has(std::int32_t number) {
    fx.Committed();
    return static_cast<bool>(fx.Category(number));
  }

  SaverFixture fx;
};

TEST_F(DBSaverFrameTest, AFailedCommitRevertsReportsAndSendsNoAlert) {
  fx.Connect();
  const std::string before = Exceptions();
  fx.fx.ThrowOnNext<kstr::PolicyBroker::InvalidOperation>("Checkin");
  KxDBSaver saver;
  FillNew(saver, 200);
  EXPECT_THROW(saver.Save(7), kstr::PolicyBroker::InvalidOperation);
  // The counter is compared with its earlier value because it need not start at zero: a reading of
  // "4" before the save must become "5", one exception for one failed save.
  EXPECT_EQ(Exceptions(), std::to_string(std::stoul(before) + 1));
  EXPECT_TRUE(fx.alerting.Alerts().empty());
  EXPECT_FALSE(Has(200));

  // The agent's view was reverted: the next save starts clean.
  KxDBSaver again;
  FillNew(again, 201);
  again.Save(7);
  EXPECT_TRUE(Has(201));
  EXPECT_FALSE(Has(200));
}

// Section reloads every 10 s for ten minutes while the broker's database is
// away: each save's check-in fails (and the last one's revert too). The
// broker agent's outage record tells it: the first save at error level,
// naming the cause, then one line a minute; nothing else.
TEST_F(DBSaverFrameTest, SavesThatMeetAnOutageAreToldThroughTheBrokersRecord) {
  kxtest::FakeClock clock(1000000);
  fx.Connect();
  // The outage record is reached statically and not through the fixture, so an outage left open
  // elsewhere would change which save counts as the first.
  KxBrokerAgent::Outage().Reset();
  using kstr::PolicyBroker::OutOfSyncException;
  const OutOfSyncException away(OutOfSyncException::ServerUnstable, "NoDatabase");
  kxtest::LogCapture cap("FilteringService", kstr::diag::LV_DEBUG);
  std::vector<std::string> told;
  for (int save = 0; save < 60; ++save) {
    fx.fx.ThrowOnNext("Checkin", away);
    // Only the last save also fails its revert, which shows that a second failure within one save
    // adds no line of its own.
    if (save == 59) fx.fx.ThrowOnNext("Revert", away);
    KxDBSaver saver;
    FillNew(saver, 200);
    EXPECT_THROW(saver.SaveCategories(7), OutOfSyncException);
    // Disarms whatever the save did not use up, so that no fault carries over into the next round.
    kstr::PolicyBroker::test::ClearFaults();
    for (const kstr::diag::LogRecord& record : cap.Records()) {
      if (record.level >= kstr::diag::LV_WARN) told.push_back(record.text);
    }
    // Emptied each round; otherwise the loop above would collect the earlier saves' records again.
    cap.Clear();
    clock.Advance(KxTimePeriod(0, 0, 0, 10));
  }
  // The 60 saves run at 0, 10, ... 590 s. One line comes at 0 s and one at each full minute from
  // 60 to 540 s, which makes 1 + 9 = 10.
  ASSERT_EQ(told.size(), 10u);
  // A find result of 0 means the text begins with these words, not merely that it contains them.
  EXPECT_EQ(0u, told[0].find("Database save failed: ")) << told[0];
  EXPECT_NE(std::string::npos, told[0].find("OutOfSyncException(1): NoDatabase")) << told[0];
  EXPECT_FALSE(Has(200));
}

// A save meets a short outage that the agent's pings never see, so the
// agent does not reconnect. The next save that commits ends the outage and
// tells its end, and the next outage the agent meets starts its attempts
// at 1 s again.
TEST_F(DBSaverFrameTest, ASaveThatCommitsEndsTheOutageOnRecord) {
  kxtest::FakeClock clock(1000000);
  fx.Connect();
  KxBrokerAgent::Outage().Reset();
  using kstr::PolicyBroker::OutOfSyncException;
  const OutOfSyncException away(OutOfSyncException::ServerUnstable, "NoDatabase");
  kxtest::LogCapture cap("FilteringService", kstr::diag::LV_DEBUG);
  // The saver's and the agent's lines.
  const auto told = [&] {
    std::vector<std::string> lines;
    for (const kstr::diag::LogRecord& record : cap.Records()) {
      const bool ours = record.logger == "FilteringService.Database.DBSaver" ||
                        record.logger == "FilteringService.BrokerAgent";
      if (ours && record.level >= kstr::diag::LV_INFO) lines.push_back(record.text);
    }
    cap.Clear();
    return lines;
  };
  fx.fx.ThrowOnNext("Checkin", away);
  {
    KxDBSaver saver;
    FillNew(saver, 200);
    EXPECT_THROW(saver.SaveCategories(7), OutOfSyncException);
  }
  EXPECT_EQ(told().size(), 1u);
  clock.Advance(KxTimePeriod(0, 0, 0, 30));
  {
    KxDBSaver saver;
    FillNew(saver, 201);
    saver.SaveCategories(7);
  }
  EXPECT_TRUE(Has(201));
  EXPECT_EQ(told(), std::vector<std::string>{"The policy broker answers again: a database save succeeded"});
  EXPECT_FALSE(KxBrokerAgent::Outage().Open());

  clock.Advance(KxTimePeriod(0, 0, 1, 0));
  // The agent is given the failure directly while creating a workspace is made to throw, so its
  // attempt to recover fails as well. The lambda holds `away` by reference and has to be disarmed
  // while `away` still exists.
  kstr::PolicyBroker::test::ArmFault("CreateWorkspace", [&] { throw away; });
  fx.Agent().OnException(away);
  kstr::PolicyBroker::test::ClearFaults();
  // A wait of 1 s shows that the delay began anew; had the earlier outage still been open, this
  // would not count as a first attempt.
  EXPECT_TRUE(cap.Has(kstr::diag::LV_ERROR, "; the filtering service keeps its policy and tries again after 1 s"))
      << told().size();
}

// Walks one store through versions 7, 7, 8 and 8. The first 7 writes, the second is skipped, 8
// writes, and the repeated 8 writes only because the global version has been switched off by then.
// Each step uses a new category number, so Has tells exactly which save ran.
TEST_F(DBSaverFrameTest, TheStoredVersionDecidesWhetherToWrite) {
  fx.Connect();
  {
    KxDBSaver saver;
    FillNew(saver, 200);
    saver.Save(7);
  }
  EXPECT_TRUE(Has(200));
  {
    KxDBSaver saver;
    FillNew(saver, 201);
    saver.Save(7);
  }
  EXPECT_FALSE(Has(201)) << "same version: nothing runs";
  {
    KxDBSaver saver;
    FillNew(saver, 202);
    saver.Save(8);
  }
  EXPECT_TRUE(Has(202)) << "new version";

  KxQRMSvrIniParameters::setUseGlobalVersion(false);
  KxDBSaver saver;
  FillNew(saver, 203);
  saver.Save(8);
  EXPECT_TRUE(Has(203)) << "without the global version every save writes";
}

// Version 1 is skipped and version 2 is written by the same saver without refilling it, so the
// skipped call must leave the saver's records in place.
TEST_F(DBSaverFrameTest, ASectionSaveOfTheInitialVersionWritesNothing) {
  fx.Connect();
  KxDBSaver saver;
  FillNew(saver, 200);
  saver.SaveCategories(1);
  EXPECT_FALSE(Has(200));
  saver.SaveCategories(2);
  EXPECT_TRUE(Has(200));
}

TEST_F(DBSaverFrameTest, ARootRoleLockedByAnotherClientFailsTheSave) {
  fx.Connect();
  kstr::PolicyBroker::IWorkspacePtr other = fx.fx.NewWorkspace();
  kstr::PolicyBroker::IViewPtr otherView = other->CreateView();
  // Takes the root role's lock from a second workspace, so that the saver's own checkout of that
  // role collides with it.
  KxDBSaverBase::RootRoleOf(*otherView)->GetLock();

  KxDBSaver saver;
  FillNew(saver, 200);
  // A try block is used in place of EXPECT_THROW because the exception's content is checked too:
  // it has to name the holder of the lock.
  try {
    saver.Save(7);
    ADD_FAILURE() << "no exception";
  } catch (const kstr::PolicyBroker::IVersionedObject::CheckoutFailure& e) {
    EXPECT_FALSE(e.GetCheckedOutBy().empty());
  }
  otherView->Revert(0);
  EXPECT_FALSE(Has(200));
}

// Type 3 is stored as "PDF", "Doc" and offered as "doc", "pdf", which differs only in case and
// order, so the stored spelling must survive. Type 4 is new and must be added.
TEST_F(DBSaverFrameTest, FileTypesAreAddedAndCaseOnlyChangesIgnored) {
  fx.fx.Root();
  fx.fx.Commit([](kstr::PolicyBroker::IView& view) {
    KxDBSaverBase::RootRoleOf(view)->AddFileType(kstr::LocString(kstr::LangID(), "Documents"), 3, {"PDF", "Doc"});
  });
  fx.Connect();
  KxDBSaver saver;
  FileType_wt docs;
  docs.fileTypeId = 3;
  docs.fileTypeName = kstr::LocString(kstr::LangID(), "Documents");
  docs.extensions = {"doc", "pdf"};
  FileType_wt archives;
  archives.fileTypeId = 4;
  archives.fileTypeName = kstr::LocString(kstr::LangID(), "Archives");
  archives.extensions = {"zip", "tar"};
  saver.GetFileTypeRef() = {docs, archives};
  saver.Save(7);

  fx.Committed();
  // Keyed by external ID, so the order in which the broker lists the file types does not matter.
  std::map<std::int32_t, std::vector<std::string>> got;
  for (auto it = fx.Role("Root")->GetFileTypes()->GetIterator(); !it.AtEnd(); it.Next()) {
    got[it.Current()->GetExternalID()] = it.Current()->GetExtensions();
  }
  EXPECT_EQ(got[3], (std::vector<std::string>{"PDF", "Doc"})) << "not rewritten";
  // Offered as "zip", "tar" but expected in sorted order.
  EXPECT_EQ(got[4], (std::vector<std::string>{"tar", "zip"}));
}

TEST_F(DBSaverFrameTest, TheTestHookStillMakesSaveThrow) {
  fx.Connect();
  KxDBSaver::SetSaveThrows(true);
  KxDBSaver saver;
  FillNew(saver, 200);
  EXPECT_THROW(saver.Save(7), std::runtime_error);
  // The hook is static and would make later savers throw as well. EXPECT_THROW does not end the
  // test when it fails, so this reset is still reached.
  KxDBSaver::SetSaveThrows(false);
  EXPECT_FALSE(Has(200));
}

// The published agent works on a replica (its broker answers read-only);
// the connection record names the primary, fx.fx.
TEST_F(DBSaverFrameTest, OnAReplicaTheFullSaveGoesToThePrimaryThroughAShortLivedAgent) {
  kxtest::BrokerFixture replica;
  replica.SeedMinimalModel();
  replica.Faulty().SetReadOnly(true);
  fx.fx.CommitSeed();
  kxtest::FakeArbiterConfig config(fx.fx);
  BrokerInstance_wt instance;
  instance.host = makeWideString(replica.Host());
  instance.port = replica.Port();
  instance.priority = 1;
  // The configured broker list holds only the replica, so the published agent connects there,
  // while the connection record leads to the primary.
  config.m_brokers = {instance};
  kxtest::FakeService<KxArbiterConfigBase> service{&config};
  KxBrokerAgent published(false, false);
  kxtest::ScopedSingleton<KxBrokerAgent> slot(&published);
  ASSERT_TRUE(published.GetWorkspace() && published.GetWorkspace()->IsReadOnly());
  EXPECT_FALSE(Has(200));  // (the reader logs on to the primary once, here)
  // Both baselines are taken after the reader's own logon, so any later difference comes from the
  // saver.
  const int primaryLogons = fx.fx.Faulty().Logons();
  const int replicaLogons = replica.Faulty().Logons();

  KxDBSaver saver;
  FillNew(saver, 200);
  saver.Save(7);
  EXPECT_TRUE(Has(200));
  EXPECT_EQ(fx.fx.Faulty().Logons(), primaryLogons + 1) << "one short-lived agent";
  EXPECT_EQ(replica.Faulty().Logons(), replicaLogons);
  EXPECT_EQ(&KxBrokerAgent::itself(), &published) << "the short-lived agent is never published";

  // A section save never writes through a replica.
  kxtest::LogCapture log("FilteringService.Database.DBSaver", kstr::diag::LV_INFO);
  KxDBSaver section;
  FillNew(section, 201);
  section.SaveCategories(8);
  EXPECT_FALSE(Has(201));
  EXPECT_TRUE(log.Contains("Read-only workspace: the categories are not written"));
  // Still the one logon from the full save: the section save gives up at the read-only workspace
  // and opens no agent to the primary.
  EXPECT_EQ(fx.fx.Faulty().Logons(), primaryLogons + 1);
  published.shutdown();
}

}  // namespace
