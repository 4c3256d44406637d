#include "ProcessTransaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EmptyCatEngineMgr.h"
#include "CategoryCommandBase.h"
#include "EmptyDataBridge.h"
#include "DataBridgeExceptions.h"
#include "Transaction.h"
#include "WaitFor.h"

namespace {

typedef ProcessTransaction<Transaction> Worker;

// Keeps one stream (the worker's reports) off the test's output for its
// life. The test's own failures are written to stdout as they happen: a
// failed test's captured text goes out after all, and a capture is never
// left open for the next test.
class Captured {
 public:
  enum Stream { kStdout, kStderr };
  explicit Captured(Stream stream) : m_stream(stream) {
    if (m_stream == kStdout) {
      testing::internal::CaptureStdout();
    } else {
      testing::internal::CaptureStderr();
    }
  }
  ~Captured() {
    const std::string text = Text();
    if (testing::Test::HasFailure()) (m_stream == kStdout ? std::cout : std::cerr) << text << std::flush;
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  // Ends the capture: what was written.
  std::string Text() {
    if (m_open) {
      m_open = false;
      m_text = m_stream == kStdout ? testing::internal::GetCapturedStdout() : testing::internal::GetCapturedStderr();
    }
    return m_text;
  }

 private:
  const Stream m_stream;
  bool m_open = true;
  std::string m_text;
};

// A data bridge that sets each command's result and can fail where asked.
class FakeBridge : public EmptyDataBridge {
 public:
  FakeBridge() : EmptyDataBridge(false, false, 10) {}
  void CommitTransaction(const std::string& id, CommandBase::Commands_t& commands) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      committed.push_back(id);
    }
    if (onCommit) onCommit();
    int n = 0;
    for (auto& command : commands) {
      command->SetErrorCode(CommandBase::OK);
      command->SetResult("R" + std::to_string(++n));
    }
  }
  void GetCustomDatabaseData(const std::unique_ptr<ApiDefinitions::BuildCategoryData_t>& data) override {
    data->m_categories.push_back(ApiDefinitions::Category{});
  }
  void GetStatus(std::string&) override {}

  std::vector<std::string> Committed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return committed;
  }
  std::function<void()> onCommit;

 private:
  std::mutex m_mutex;
  std::vector<std::string> committed;
};

class FakeEngine : public EmptyCatEngineMgr {
 public:
  std::string BuildCustomDatabase(std::unique_ptr<ApiDefinitions::BuildCategoryData_t> data, bool load) override {
    if (!data || data->m_categories.size() != 1 || !load) throw std::runtime_error("bad build input");
    return "custom-1.db";
  }
  void GetStatus(std::string&) override {}
};

Transaction WithCommands(const std::string& id, int count) {
  Transaction transaction(id);
  for (int i = 0; i < count; ++i)
    transaction.GetCommands().push_back(std::make_shared<DeleteCategoryCommand>(std::string("c")));
  return transaction;
}

class ProcessTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_worker.Set(std::weak_ptr<IDataBridge>(m_bridge));
    m_worker.Set(std::weak_ptr<ICatEngineMgr>(m_engine));
  }
  // Waits until the worker has handled `count` transactions and is idle.
  bool Handled(size_t count) {
    // The commit count first: it grows only while the worker is busy, so
    // "Done" read after it means that transaction is finished.
    return kxtest::WaitFor([&] {
      if (m_bridge->Committed().size() < count) return false;
      std::string status;
      m_worker.GetStatus(status);
      return status.find("Done") != std::string::npos;
    });
  }
  std::string LastMessage() {
    std::vector<std::string> messages;
    kxtest::WaitFor([&] {
      messages = m_worker.GetStatusMessages();
      return !messages.empty() && messages.back().find("transaction ") != std::string::npos;
    });
    return messages.empty() ? "" : messages.back();
  }

  kstr::diag::KxLogger m_logger{"RuleDesk.ApiService"};
  std::shared_ptr<FakeBridge> m_bridge = std::make_shared<FakeBridge>();
  std::shared_ptr<FakeEngine> m_engine = std::make_shared<FakeEngine>();
  Worker m_worker{m_logger};
};

TEST_F(ProcessTransactionTest, CommitsAndBuildsInQueueOrder) {
  m_worker.Init();
  Captured out(Captured::kStdout);
  m_worker.RunTransaction(WithCommands("t1", 2));
  ASSERT_TRUE(Handled(1));
  const std::string last = LastMessage();
  std::vector<std::string> messages = m_worker.GetStatusMessages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "R1");
  EXPECT_EQ(messages[1], "R2");
  EXPECT_EQ(messages[2].rfind("Database custom-1.db created at ", 0), 0u);
  EXPECT_EQ(last.substr(last.size() - 19), " for transaction t1");

  for (const char* id : {"a", "b", "c"}) m_worker.RunTransaction(WithCommands(id, 1));
  ASSERT_TRUE(Handled(4));
  EXPECT_EQ(m_bridge->Committed(), (std::vector<std::string>{"t1", "a", "b", "c"}));
  m_worker.Stop();
  EXPECT_NE(out.Text().find("for transaction c\n"), std::string::npos);
  std::string status;
  m_worker.GetStatus(status);
  EXPECT_EQ(status, "{\n   \"Build Status\" : \"Done\"\n}\n");
}

// A refusal of the request itself ends the commit unapplied, as before;
// every other failure keeps it, reported once, and it is tried again after
// a back-off, as a replay, until the broker has it. The commits behind it
// wait, and the status says how many and why.
TEST_F(ProcessTransactionTest, FailedCommitsWaitAndAreTriedAgain) {
  std::vector<std::string> applied;
  std::mutex appliedLock;
  m_worker.SetOnApplied([&](const std::string& id) {
    std::lock_guard<std::mutex> lock(appliedLock);
    applied.push_back(id);
  });
  auto Applied = [&] {
    std::lock_guard<std::mutex> lock(appliedLock);
    return applied;
  };
  m_worker.SetBackOff(std::chrono::milliseconds(1), std::chrono::milliseconds(4));
  m_worker.Init();
  Captured out(Captured::kStdout);
  m_worker.RunTransaction(WithCommands("ok", 1));
  ASSERT_TRUE(Handled(1));
  LastMessage();

  m_bridge->onCommit = [] { throw DataBridgeExceptions::RequestRefused("Cannot find category: c"); };
  m_worker.RunTransaction(WithCommands("refused", 1));
  ASSERT_TRUE(Handled(2));
  std::vector<std::string> messages = m_worker.GetStatusMessages();
  // The refused commit keeps the previous transaction's messages before its own.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "R1");
  EXPECT_EQ(messages[2], "Cannot find category: c for transaction refused");
  EXPECT_EQ(Applied(), (std::vector<std::string>{"ok", "refused"}));

  // Three failures, then the broker takes it; "later" waits behind it.
  std::atomic<int> failures{3};
  Transaction waiting = WithCommands("t2", 1);
  std::atomic<bool> hold{true};
  m_bridge->onCommit = [&] {
    if (failures > 0) {
      // The first failure is held until the status has been read.
      while (failures == 3 && hold) std::this_thread::yield();
      --failures;
      throw DataBridgeExceptions::TransactionError("broker refused");
    }
  };
  m_worker.ClearStatusMessages();
  m_worker.RunTransaction(waiting);
  m_worker.RunTransaction(WithCommands("later", 1));
  std::string status;
  m_worker.GetStatus(status);
  EXPECT_NE(status.find("\"Waiting Commits\" : 2"), std::string::npos) << status;
  hold = false;
  ASSERT_TRUE(Handled(2 + 4 + 1));
  EXPECT_EQ(m_bridge->Committed(),
            (std::vector<std::string>{"ok", "refused", "t2", "t2", "t2", "t2", "later"}));
  EXPECT_EQ(Applied(), (std::vector<std::string>{"ok", "refused", "t2", "later"}));
  messages = m_worker.GetStatusMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "broker refused for transaction t2"), 0)
      << "replaced by the results of the commits since";
  m_worker.GetStatus(status);
  EXPECT_EQ(status, "{\n   \"Build Status\" : \"Done\"\n}\n");

  // An unknown exception is tried again too.
  failures = 1;
  m_bridge->onCommit = [&] {
    if (failures-- > 0) throw 42;
  };
  m_worker.RunTransaction(WithCommands("t3", 1));
  ASSERT_TRUE(Handled(9));
  EXPECT_EQ(m_worker.WaitingCommits(), 0u);
  m_worker.Stop();
  EXPECT_NE(out.Text().find("Unhandled exception caught on transaction t3"), std::string::npos);
}

// A stop during the back-off ends the worker at once; the commit is not
// reported applied (its journal entry stays for the next start), and the
// status still counts it.
TEST_F(ProcessTransactionTest, StopDuringTheBackOffLeavesTheCommitWaiting) {
  std::atomic<int> applied{0};
  m_worker.SetOnApplied([&](const std::string&) { ++applied; });
  m_worker.SetBackOff(std::chrono::hours(1), std::chrono::hours(1));
  m_bridge->onCommit = [] { throw DataBridgeExceptions::ConnectionError("no broker"); };
  m_worker.Init();
  Captured out(Captured::kStdout);
  m_worker.RunTransaction(WithCommands("w", 1));
  std::string status;
  ASSERT_TRUE(kxtest::WaitFor([&] {
    m_worker.GetStatus(status);
    return status.find("\"Waiting Reason\" : \"no broker for transaction w\"") != std::string::npos;
  })) << status;
  EXPECT_NE(status.find("\"Build Status\" : \"In Progress\""), std::string::npos) << status;
  m_worker.Stop();
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(m_worker.WaitingCommits(), 1u);
}

TEST_F(ProcessTransactionTest, ReleasedComponentsDropTheTransaction) {
  m_worker.Init();
  m_engine.reset();
  m_worker.RunTransaction(WithCommands("gone", 1));
  m_worker.Stop();  // finishes what it holds, then ends
  EXPECT_TRUE(m_bridge->Committed().empty());
  EXPECT_TRUE(m_worker.GetStatusMessages().empty());
}

TEST_F(ProcessTransactionTest, StopPaths) {
  Worker idle(m_logger);
  idle.Stop();  // never started: nothing to do
  idle.Init();
  idle.Stop();  // idle: returns at once
  idle.Stop();

  // Stop from the worker's own thread is refused by the thread library and
  // reported; the worker still ends.
  m_bridge->onCommit = [this] { m_worker.Stop(); };
  m_worker.Init();
  Captured err(Captured::kStderr);
  Captured out(Captured::kStdout);
  m_worker.RunTransaction(WithCommands("self", 1));
  ASSERT_TRUE(Handled(1));
  m_worker.Stop();
  EXPECT_NE(err.Text().find("Error while trying to shut down "), std::string::npos);
}

// Reservations made at once from several threads never count more than the
// most that may wait; an applied commit, a cancelled reservation and an
// empty commit each leave no place taken.
TEST_F(ProcessTransactionTest, ReservationsNeverCountMoreThanTheMost) {
  std::atomic<bool> hold{true};
  m_bridge->onCommit = [&] {
    if (hold) throw DataBridgeExceptions::TransactionError("held");
  };
  m_worker.SetBackOff(std::chrono::milliseconds(1), std::chrono::milliseconds(5));
  m_worker.SetMostWaiting(5);
  m_worker.Init();
  Captured out(Captured::kStdout);
  std::atomic<int> taken{0};
  std::vector<std::thread> clients;
  const int kClients = 8;
  // All started before any reserves: they contend rather than run in turn.
  std::latch started(kClients);
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      started.arrive_and_wait();
      for (int i = 0; i < 4; ++i) {
        if (!m_worker.ReserveWaiting()) continue;
        ++taken;
        m_worker.RunTransaction(WithCommands("c" + std::to_string(t) + "." + std::to_string(i), 1), true);
      }
    });
  }
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(taken.load(), 5);
  EXPECT_EQ(m_worker.WaitingCommits(), 5u);
  EXPECT_FALSE(m_worker.ReserveWaiting());
  std::string status;
  m_worker.GetStatus(status);
  EXPECT_NE(status.find("\"Waiting Commits\" : 5"), std::string::npos) << status;

  hold = false;
  ASSERT_TRUE(kxtest::WaitFor([&] { return m_worker.WaitingCommits() == 0; }));
  ASSERT_TRUE(m_worker.ReserveWaiting());
  m_worker.CancelReserved();
  ASSERT_TRUE(m_worker.ReserveWaiting());
  m_worker.RunTransaction(Transaction("rebuild only"), true);
  EXPECT_EQ(m_worker.WaitingCommits(), 0u);
  m_worker.Stop();
}

}  // namespace
