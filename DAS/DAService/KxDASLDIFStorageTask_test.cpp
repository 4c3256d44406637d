/*
 * Sends records through assembly line tasks on a thread pool and checks that they return to the
 * snapshot storage, whether handled, refused or skipped. LineTaskProbe exercises the base task
 * alone, the later tests the LDIF stage. A test pushes records made by Record(), waits in
 * Drained() until none is in service, then reads counters or the change file. The logger's error
 * state is process-wide, so tests that raise it reset it before they end.
 */
#include "KxDASLDIFStorageTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "DirsyncStorageFixture.h"
#include "FakeClock.h"
#include "KxDASAssemblyLineTask.h"
#include "KxDASLogger.h"
#include "KxQueuedThreadPool.h"
#include "WaitFor.h"

namespace {

using kxtest::RecordRow;

// Derives the values from `name`: "ann" gives the objectGUID "ann-guid", so records with different
// names do not share an identity.
std::vector<RecordRow> LineTaskRows(const std::string& name) {
  return {{"dn", "CN=" + name + ",OU=Sales,DC=east,DC=corp"}, {"objectGUID", name + "-guid"}, {"cn", name}};
}

// A plain stage: counts what it handles and gives it back; it can stop
// itself at a given item.
class LineTaskProbe : public KxDASAssemblyLineTask {
 public:
  LineTaskProbe(KxDASDSStorage& storage, kstr::NVC::Base::KxQueuedThreadPool& pool)
      : KxDASAssemblyLineTask(storage, pool, nullptr) {}
  ~LineTaskProbe() override { Retire(); }
  void Run() override {
    RunBatch([this](void* item) {
      // Counted before GiveBack, so once Drained() sees the last record back the total is final.
      ++handled;
      GiveBack(item);
      if (handled == stopAt) Stop();
      return true;
    });
  }
  std::atomic<int> handled{0};
  int stopAt = -1;
};

class LineTaskTest : public kxtest::DirsyncStorageFixture {
 protected:
  void SetUp() override {
    kxtest::DirsyncStorageFixture::SetUp();
    ASSERT_TRUE(pool.Start());
    KxDASDSStorage& users = Storage();
    ASSERT_TRUE(users.Open());  // a previous snapshot: change files go to the diff folder
    users.Close();
    ASSERT_TRUE(users.Open());
  }
  void TearDown() override {
    EXPECT_EQ(0u, Storage().GetRecordsInService());
    pool.Stop();
    Storage().Close();
    kxtest::DirsyncStorageFixture::TearDown();
  }
  // With `withPrevious` two records are in service, the new version and an older one with the same
  // rows attached to it; both have to come back before Drained() succeeds.
  KxDSLDAPRecord* Record(const std::string& name, KxDSLDAPRecord::State state = KxDSLDAPRecord::eAdd,
                         bool withPrevious = false) {
    KxDSLDAPRecord* r = Storage().CreateNewRecord("server1");
    kxtest::FillRecord(*r, LineTaskRows(name));
    KxDSLDAPRecord* previous = nullptr;
    if (withPrevious) kxtest::FillRecord(*(previous = Storage().CreateNewRecord("server1")), LineTaskRows(name));
    r->SetLDIFState(state, previous);
    return r;
  }
  // Pushes as one batch: the run waits for the run lock until all are in.
  void PushBatch(KxDASAssemblyLineTask& task, const std::vector<void*>& items) {
    std::lock_guard<KxMutex> hold(task.RunLock());
    for (void* item : items) task.Push(item);
  }
  bool Drained() {
    return kxtest::WaitFor([this] { return Storage().GetRecordsInService() == 0; });
  }

  kxtest::FakeClock clock{1704164645};  // 2024-01-02 03:04:05 UTC
  kstr::NVC::Base::KxQueuedThreadPool pool{4, 1, 1000000};
};

// Covers a task never started and one stopped again. In either case the handler sees nothing, yet
// all four records of a round return: ann, bob with his previous version, and cy.
TEST_F(LineTaskTest, TaskNotRunningGivesEveryRecordBack) {
  for (bool started : {false, true}) {
    SCOPED_TRACE(started);
    LineTaskProbe task(Storage(), pool);
    if (started) {
      task.Start();
      task.Stop();
    }
    PushBatch(task, {Record("ann"), Record("bob", KxDSLDAPRecord::eDelete, true)});
    ASSERT_TRUE(Drained());
    task.Push(Record("cy"));  // the queue was re-armed: later pushes drain too
    ASSERT_TRUE(Drained());
    EXPECT_EQ(0, task.handled);
  }
}

TEST_F(LineTaskTest, RunningFollowsTheLoggerState) {
  const struct {
    KxDASLogger::ErrorSeverity severity;
    bool running;
  } cases[] = {{KxDASLogger::eSeverityInfo, true},
               {KxDASLogger::eSeverityError, true},
               {KxDASLogger::eSeverityCritical, false},
               {KxDASLogger::eSeverityFatal, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    // ResetAll also sets the error limit to 0, so a single error line stays at the error state and
    // does not turn critical.
    KxDASLogger::s_tLogger.ResetAll();
    LineTaskProbe task(Storage(), pool);
    task.Start();
    DAS_LOG(c.severity, "line task state probe");
    EXPECT_EQ(c.running, task.IsRunning());
  }
  // The last case leaves the logger fatal, which a plain Reset would keep.
  KxDASLogger::s_tLogger.ResetAll();
}

TEST_F(LineTaskTest, NullIsPassedOverAndAStopMidBatchGivesTheRestBack) {
  LineTaskProbe task(Storage(), pool);
  task.Start();
  task.stopAt = 2;
  // ann makes the count 1, the null is skipped, bob makes it 2 and stops the task; cy, and dee
  // with her previous version, then return unhandled.
  PushBatch(task, {Record("ann"), nullptr, Record("bob"), Record("cy"), Record("dee", KxDSLDAPRecord::eAdd, true)});
  ASSERT_TRUE(Drained());
  EXPECT_EQ(2, task.handled);
}

class LDIFStorageTaskTest : public LineTaskTest {};

TEST_F(LDIFStorageTaskTest, StoresRecordsAndCountsUntilFinalize) {
  KxDASLDIFStorageTask task(Storage(), pool, nullptr);
  ASSERT_TRUE(task.IsRunning());
  EXPECT_EQ(1, Count("LDIF storage task is created"));
  PushBatch(task, {Record("ann"), nullptr, Record("bob"), Record("cy", KxDSLDAPRecord::eDelete)});
  ASSERT_TRUE(Drained());
  task.Push(Record("dee"));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(3u, task.GetRecordsAdded());
  EXPECT_EQ(1u, task.GetRecordsDeleted());
  EXPECT_EQ(0u, task.GetRecordsModified());
  // The counters are read before this close because it sets them to 0. It also joins the part
  // files, so the adds can be found in the change file below.
  task.Finalize();
  EXPECT_EQ(0u, task.GetRecordsAdded());
  EXPECT_EQ(0u, task.GetRecordsDeleted());
  const std::string change = Slurp("diffs/DAS-20240102030405-10_0_0_1.ldif");
  for (const char* name : {"CN=ann,", "CN=bob,", "CN=cy,", "CN=dee,"})
    EXPECT_NE(std::string::npos, change.find(name)) << name;
}

TEST_F(LDIFStorageTaskTest, FailedStoreGivesTheRestBackAndKeepsDraining) {
  KxDASLDIFStorageTask task(Storage(), pool, nullptr);
  // A record without a change state cannot be stored.
  PushBatch(task, {Record("ann"), Record("bob"), Record("bad", KxDSLDAPRecord::eNone, true), Record("cy"),
                   Record("dee", KxDSLDAPRecord::eDelete, true)});
  // ann and bob were stored, bad failed, and cy and dee were given back untouched, hence two adds
  // and no delete.
  ASSERT_TRUE(Drained());
  EXPECT_EQ(2u, task.GetRecordsAdded());
  EXPECT_EQ(0u, task.GetRecordsDeleted());
  task.Push(Record("eve"));  // later pushes are given back, not stored
  ASSERT_TRUE(Drained());
  EXPECT_EQ(2u, task.GetRecordsAdded());
  EXPECT_EQ(1, Count("Failed to save LDIF record"));
  EXPECT_NE(KxDASLogger::eStateSuccess, KxDASLogger::s_tLogger.GetErrorState());
  Storage().Wait();  // returns: nothing is left in service
  // Cleared before the task's destructor closes the LDIF storage, which would otherwise close in
  // error state.
  KxDASLogger::s_tLogger.ResetAll();
}

TEST_F(LDIFStorageTaskTest, StoppedTaskStoresNothingAndGivesBack) {
  KxDASLDIFStorageTask task(Storage(), pool, nullptr);
  task.Stop();
  EXPECT_EQ(1, Count("LDIF storage task is stopped"));
  PushBatch(task, {Record("ann"), Record("bob", KxDSLDAPRecord::eDelete, true)});
  ASSERT_TRUE(Drained());
  EXPECT_EQ(0u, task.GetRecordsAdded());
}

}  // namespace
