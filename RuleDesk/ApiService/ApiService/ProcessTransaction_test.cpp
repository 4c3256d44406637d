#include "ProcessTransaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "EmptyCatEngineMgr.h"
#include "CategoryCommandBase.h"
#include "EmptyDataBridge.h"
#include "DataBridgeExceptions.h"
#include "Transaction.h"
#include "WaitFor.h"

namespace {

typedef ProcessTransaction<Transaction> Worker;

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
  testing::internal::CaptureStdout();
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
  EXPECT_NE(testing::internal::GetCapturedStdout().find("for transaction c\n"), std::string::npos);
  std::string status;
  m_worker.GetStatus(status);
  EXPECT_EQ(status, "{\n   \"Build Status\" : \"Done\"\n}\n");
}

TEST_F(ProcessTransactionTest, ErrorsBecomeStatusMessages) {
  m_worker.Init();
  m_worker.RunTransaction(WithCommands("ok", 1));
  ASSERT_TRUE(Handled(1));
  LastMessage();
  m_bridge->onCommit = [] { throw DataBridgeExceptions::TransactionError("broker refused"); };
  m_worker.RunTransaction(WithCommands("t2", 1));
  ASSERT_TRUE(Handled(2));
  std::vector<std::string> messages = m_worker.GetStatusMessages();
  // The failed commit keeps the previous transaction's messages before its own.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "R1");
  EXPECT_EQ(messages[2], "broker refused for transaction t2");

  m_bridge->onCommit = [] { throw 42; };
  m_worker.ClearStatusMessages();
  m_worker.RunTransaction(WithCommands("t3", 1));
  ASSERT_TRUE(Handled(3));
  EXPECT_EQ(LastMessage(), "Unhandled exception caught on transaction t3");
  m_worker.Stop();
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
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  m_worker.RunTransaction(WithCommands("self", 1));
  ASSERT_TRUE(Handled(1));
  m_worker.Stop();
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error while trying to shut down "), std::string::npos);
}

}  // namespace
