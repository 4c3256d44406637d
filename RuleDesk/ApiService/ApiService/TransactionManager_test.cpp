/*
 * Runs the lending, expiry and clearing of transactions against a clock set by hand, so a life of
 * 600 seconds passes without waiting. A transaction goes in through SetTransaction, comes out as a
 * marked copy through GetTransaction, and goes back in with its changes. Refusals are checked by
 * type, code and exact text, because two different errors share code 409. The fixture is built
 * anew for each test, so no entry carries over.
 */
#include "TransactionManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CategoryCommandBase.h"
#include "FakeClock.h"
#include "KxTimeAndDate.h"

namespace {

// Expects `op` to raise E with `code` and `text`.
template <class E, class F>
void ExpectError(F op, uint16_t code, const std::string& text) {
  // An exception of another type is not caught here; it leaves the helper, and GoogleTest reports
  // it as a failure of the test.
  try {
    op();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(std::string(e.what()), text);
  }
}

class TransactionManagerTest : public ::testing::Test {
 protected:
  // Members are built in order of declaration, so the clock is in place before the manager is made
  // and outlives it.
  kxtest::FakeClock m_clock{1000000};
  TransactionManager m_manager{600};
};

TEST_F(TransactionManagerTest, LendsOneTransactionAtATime) {
  Transaction started("t1");
  m_manager.SetTransaction(started);
  Transaction loan = m_manager.GetTransaction("t1");
  EXPECT_TRUE(loan.CheckedOut());
  ExpectError<TransactionManager::TransactionInUseError>([&] { m_manager.GetTransaction("t1"); }, 409,
                                                         "Transaction t1 already in use");
  ExpectError<TransactionManager::TransactionInUseError>([&] { m_manager.ClearTransaction("t1"); }, 409,
                                                         "Transaction t1 already in use");
  // The command goes into the caller's copy; the held entry gets it only when SetTransaction
  // stores that copy back.
  loan.GetCommands().push_back(std::make_shared<DeleteCategoryCommand>(std::string("Games")));
  m_manager.SetTransaction(loan);
  EXPECT_FALSE(loan.CheckedOut());
  Transaction again = m_manager.GetTransaction("t1");
  EXPECT_EQ(again.GetCommands().size(), 1u);
  EXPECT_EQ(again.GetStartTime(), started.GetStartTime());
  m_manager.SetTransaction(again);
  m_manager.ClearTransaction("t1");
  ExpectError<TransactionManager::NoTransactionError>([&] { m_manager.GetTransaction("t1"); }, 404,
                                                      "Transaction ID t1 does not exist");
  ExpectError<TransactionManager::NoTransactionError>([&] { m_manager.ClearTransaction("t1"); }, 404,
                                                      "Transaction ID t1 does not exist");
}

TEST_F(TransactionManagerTest, ExpiresAfterItsLife) {
  Transaction started("t2");
  m_manager.SetTransaction(started);
  // The text names the end of the life, 1000600, not the moment of the call, so one string serves
  // both failures below although the clock differs.
  const std::string timedOut = "Transaction ID t2 timed out at " + KxTimeAndDate(1000000 + 600).ToString();
  m_clock.Set(1000000 + 600);  // exactly at the end of its life: still valid
  Transaction loan = m_manager.GetTransaction("t2");
  m_manager.SetTransaction(loan);
  // The check-in just made at 1000600 did not restart the life: the smallest step past that
  // instant already counts as expired.
  m_clock.Set(1000000 + 600, 1);
  ExpectError<TransactionManager::TransactionTimedOutError>([&] { m_manager.GetTransaction("t2"); }, 409, timedOut);
  m_clock.Set(1000000 + 601);
  ExpectError<TransactionManager::TransactionTimedOutError>([&] { m_manager.SetTransaction(loan); }, 409, timedOut);
  // The failed operations changed nothing: the entry is still there, not checked out.
  m_manager.ClearTransaction("t2");
  ExpectError<TransactionManager::NoTransactionError>([&] { m_manager.ClearTransaction("t2"); }, 404,
                                                      "Transaction ID t2 does not exist");
}

TEST_F(TransactionManagerTest, ClearAllRemovesCheckedOutOnes) {
  Transaction a("a"), b("b");
  m_manager.SetTransaction(a);
  m_manager.SetTransaction(b);
  // The returned copy is dropped, so "a" stays checked out when everything is cleared.
  m_manager.GetTransaction("a");
  m_manager.ClearAllTransactions();
  ExpectError<TransactionManager::NoTransactionError>([&] { m_manager.GetTransaction("a"); }, 404,
                                                      "Transaction ID a does not exist");
  ExpectError<TransactionManager::NoTransactionError>([&] { m_manager.GetTransaction("b"); }, 404,
                                                      "Transaction ID b does not exist");
  EXPECT_EQ(Transaction().GetTransactionId(), "No Id");
}

}  // namespace
