#include "KxBrokerNotify.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Exposes the dispatch side that only the broker agent uses.
class Registry : public KxBrokerNotify {
 public:
  using KxBrokerNotify::AddNotifyList;
  using KxBrokerNotify::Notify;
  using KxBrokerNotify::NotifyAll;
};

class Holder {
 public:
  Holder(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}
  void Reload() { m_log.push_back(m_name); }
  void Other() { m_log.push_back(m_name + ".other"); }

 private:
  std::string m_name;
  std::vector<std::string>& m_log;
};

typedef std::vector<std::string> Log;

TEST(KxBrokerNotify, RunsQueuedCallbacksByPriorityOnceEach) {
  Registry reg;
  Log log;
  Holder policy("policy", log), role("role", log), cat("cat", log);
  reg.RegisterForUpdate(&policy, &Holder::Reload, 100, KxUpdateOrder::PolicyData);
  reg.RegisterForUpdate(&role, &Holder::Reload, 101, KxUpdateOrder::RoleData);
  reg.RegisterForUpdate(&cat, &Holder::Reload, KxBrokerNotify::TypeList_t{102, 103}, KxUpdateOrder::Categories);

  reg.AddNotifyList(100);
  reg.AddNotifyList(101);
  reg.AddNotifyList(102);
  reg.AddNotifyList(103);  // shares the category callback: queued once
  reg.AddNotifyList(999);  // nobody registered
  reg.Notify();
  EXPECT_EQ(log, (Log{"role", "cat", "policy"}));

  log.clear();
  reg.Notify();  // the queue was emptied
  EXPECT_TRUE(log.empty());
}

TEST(KxBrokerNotify, NotifyAllRunsEverythingAndKeepsTheQueue) {
  Registry reg;
  Log log;
  Holder a("a", log), b("b", log);
  reg.RegisterForUpdate(&a, &Holder::Reload, 1, KxUpdateOrder::PolicyData);
  reg.RegisterForUpdate(&b, &Holder::Reload, 2, KxUpdateOrder::Quotas);
  reg.AddNotifyList(1);
  reg.NotifyAll();
  EXPECT_EQ(log, (Log{"b", "a"}));
  log.clear();
  reg.Notify();  // queued before NotifyAll: runs once more
  EXPECT_EQ(log, (Log{"a"}));
}

TEST(KxBrokerNotify, RegisteringAgainWidensAndMovesToTheEnd) {
  Registry reg;
  Log log;
  Holder a("a", log), b("b", log);
  reg.RegisterForUpdate(&a, &Holder::Reload, 1, KxUpdateOrder::PolicyData);
  reg.RegisterForUpdate(&b, &Holder::Reload, 1, KxUpdateOrder::PolicyData);
  reg.RegisterForUpdate(&a, &Holder::Reload, 1, KxUpdateOrder::RoleData);  // same set: nothing changes
  reg.AddNotifyList(1);
  reg.Notify();
  EXPECT_EQ(log, (Log{"a", "b"})) << "same priority keeps registration order";

  log.clear();
  reg.RegisterForUpdate(&a, &Holder::Reload, 2, KxUpdateOrder::RoleData);  // widens, keeps its priority
  reg.AddNotifyList(1);
  reg.Notify();
  EXPECT_EQ(log, (Log{"b", "a"}));
  log.clear();
  reg.AddNotifyList(2);
  reg.Notify();
  EXPECT_EQ(log, (Log{"a"}));

  // Another member function of the same instance is a registration of its own.
  log.clear();
  reg.RegisterForUpdate(&a, &Holder::Other, 3, KxUpdateOrder::PolicyData);
  reg.AddNotifyList(3);
  reg.Notify();
  EXPECT_EQ(log, (Log{"a.other"}));
}

TEST(KxBrokerNotify, DeregisteringNarrowsOrDrops) {
  Registry reg;
  Log log;
  Holder a("a", log), b("b", log);
  reg.RegisterForUpdate(&a, &Holder::Reload, KxBrokerNotify::TypeList_t{1, 2}, KxUpdateOrder::PolicyData);
  reg.RegisterForUpdate(&b, &Holder::Reload, 1, KxUpdateOrder::PolicyData);

  reg.DeregisterForUpdate(&a, &Holder::Reload, 7);  // never had it: unchanged, moved to the end
  reg.AddNotifyList(1);
  reg.Notify();
  EXPECT_EQ(log, (Log{"b", "a"}));

  log.clear();
  reg.DeregisterForUpdate(&a, &Holder::Reload, 1);
  reg.AddNotifyList(1);
  reg.AddNotifyList(2);
  reg.Notify();
  EXPECT_EQ(log, (Log{"b", "a"}));

  log.clear();
  reg.DeregisterForUpdate(&a, &Holder::Reload, 2);  // last type: gone
  reg.AddNotifyList(2);
  reg.NotifyAll();
  EXPECT_EQ(log, (Log{"b"}));
}

TEST(KxBrokerNotify, CallbackDeregisteredWhilePendingNeverRuns) {
  Registry reg;
  Log log;
  auto a = std::make_unique<Holder>("a", log);
  Holder b("b", log);
  reg.RegisterForUpdate(a.get(), &Holder::Reload, 1, KxUpdateOrder::PolicyData);
  reg.RegisterForUpdate(&b, &Holder::Reload, 1, KxUpdateOrder::PolicyData);
  reg.AddNotifyList(1);
  reg.DeregisterForUpdate(a.get(), &Holder::Reload, 1);
  a.reset();  // the instance goes as its owner would
  reg.Notify();
  EXPECT_EQ(log, (Log{"b"}));
}

// A holder that drops its own registration, and another's, from its reload.
class SelfRemover {
 public:
  SelfRemover(Registry& reg, Log& log) : m_reg(reg), m_log(log) {}
  void Reload() {
    m_log.push_back("remover");
    m_reg.DeregisterForUpdate(this, &SelfRemover::Reload, 1);
    if (m_victim) m_reg.DeregisterForUpdate(m_victim, &Holder::Reload, 1);
  }
  Holder* m_victim = nullptr;

 private:
  Registry& m_reg;
  Log& m_log;
};

TEST(KxBrokerNotify, CallbackMayDeregisterFromItsOwnRun) {
  for (bool all : {false, true}) {
    Registry reg;
    Log log;
    SelfRemover remover(reg, log);
    Holder victim("victim", log), other("other", log);
    remover.m_victim = &victim;
    reg.RegisterForUpdate(&remover, &SelfRemover::Reload, 1, KxUpdateOrder::RoleData);
    reg.RegisterForUpdate(&victim, &Holder::Reload, 1, KxUpdateOrder::PolicyData);
    reg.RegisterForUpdate(&other, &Holder::Reload, 1, KxUpdateOrder::BuildPolicies);
    reg.AddNotifyList(1);
    if (all) {
      reg.NotifyAll();
    } else {
      reg.Notify();
    }
    EXPECT_EQ(log, (Log{"remover", "other"})) << (all ? "NotifyAll" : "Notify");
    log.clear();
    reg.AddNotifyList(1);
    reg.Notify();
    EXPECT_EQ(log, (Log{"other"}));
  }
}

class Thrower {
 public:
  void Reload() {
    if (m_throw) throw std::runtime_error("reload failed");
    ++m_runs;
  }
  bool m_throw = true;
  int m_runs = 0;
};

TEST(KxBrokerNotify, ThrowingCallbackLeavesTheRestQueued) {
  Registry reg;
  Log log;
  Thrower t;
  Holder low("low", log);
  reg.RegisterForUpdate(&t, &Thrower::Reload, 1, KxUpdateOrder::RoleData);
  reg.RegisterForUpdate(&low, &Holder::Reload, 1, KxUpdateOrder::PolicyData);
  reg.AddNotifyList(1);
  EXPECT_THROW(reg.Notify(), std::runtime_error);
  EXPECT_TRUE(log.empty());
  t.m_throw = false;
  reg.Notify();
  EXPECT_EQ(t.m_runs, 1);
  EXPECT_EQ(log, (Log{"low"}));
}

}  // namespace
