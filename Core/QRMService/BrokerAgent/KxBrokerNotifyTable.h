/*
 * Checks what a notification registry must do, using typed tests that run against whatever
 * registry a traits type supplies. A registration ties a member function of an instance to a set
 * of types and a priority; AddNotifyList queues the callbacks of a type, Notify runs the queue and
 * NotifyAll runs the registered callbacks whether queued or not. The holders append their names to
 * a shared log, so comparing the log checks both which callbacks ran and in what order. Each test
 * makes its own registry, and declares the log before the holders that refer to it.
 */
#ifndef KXBROKERNOTIFYTABLE_H
#define KXBROKERNOTIFYTABLE_H

// The behaviour table of the broker notification registry, shared by every
// instantiation. A test binary includes it once and instantiates it with a
// traits type naming the registry (Registry) and four rising priorities (kLow,
// kMid, kHigh, kTop):
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, BrokerNotifyTable, Traits);

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brokernotifytable {

typedef std::vector<std::string> Log;

// Exposes the dispatch side that only the broker agent uses.
template <class Traits>
class Exposed : public Traits::Registry {
 public:
  using Traits::Registry::AddNotifyList;
  using Traits::Registry::Notify;
  using Traits::Registry::NotifyAll;
};

template <class Traits>
class BrokerNotifyTable : public ::testing::Test {};
TYPED_TEST_SUITE_P(BrokerNotifyTable);

// Keeps a reference to the log, so the log must outlive the holder. Reload and Other write
// different strings, which lets a test tell two registrations of one instance apart.
class Holder {
 public:
  Holder(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}
  void Reload() { m_log.push_back(m_name); }
  void Other() { m_log.push_back(m_name + ".other"); }

 private:
  std::string m_name;
  std::vector<std::string>& m_log;
};


TYPED_TEST_P(BrokerNotifyTable, RunsQueuedCallbacksByPriorityOnceEach) {
  Exposed<TypeParam> reg;
  Log log;
  Holder policy("policy", log), role("role", log), cat("cat", log);
  // Registration and queuing both start with policy, so the expected role, cat, policy can come
  // only from the priorities.
  reg.RegisterForUpdate(&policy, &Holder::Reload, 100, TypeParam::kMid);
  reg.RegisterForUpdate(&role, &Holder::Reload, 101, TypeParam::kTop);
  reg.RegisterForUpdate(&cat, &Holder::Reload, typename TypeParam::Registry::TypeList_t{102, 103}, TypeParam::kHigh);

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

TYPED_TEST_P(BrokerNotifyTable, NotifyAllRunsEverythingAndKeepsTheQueue) {
  Exposed<TypeParam> reg;
  Log log;
  Holder a("a", log), b("b", log);
  reg.RegisterForUpdate(&a, &Holder::Reload, 1, TypeParam::kMid);
  reg.RegisterForUpdate(&b, &Holder::Reload, 2, TypeParam::kHigh);
  // Only type 1 is queued, yet NotifyAll must also run b, which is registered for type 2.
  reg.AddNotifyList(1);
  reg.NotifyAll();
  EXPECT_EQ(log, (Log{"b", "a"}));
  log.clear();
  reg.Notify();  // queued before NotifyAll: runs once more
  EXPECT_EQ(log, (Log{"a"}));
}

TYPED_TEST_P(BrokerNotifyTable, RegisteringAgainWidensAndMovesToTheEnd) {
  Exposed<TypeParam> reg;
  Log log;
  Holder a("a", log), b("b", log);
  reg.RegisterForUpdate(&a, &Holder::Reload, 1, TypeParam::kMid);
  reg.RegisterForUpdate(&b, &Holder::Reload, 1, TypeParam::kMid);
  reg.RegisterForUpdate(&a, &Holder::Reload, 1, TypeParam::kTop);  // same set: nothing changes
  reg.AddNotifyList(1);
  reg.Notify();
  EXPECT_EQ(log, (Log{"a", "b"})) << "same priority keeps registration order";

  log.clear();
  // The types of a grow from {1} to {1, 2}, which places a behind b. Had the kTop passed here or
  // earlier taken effect, a would still run first, so the expected b, a proves that the first
  // priority, kMid, stays.
  reg.RegisterForUpdate(&a, &Holder::Reload, 2, TypeParam::kTop);  // widens, keeps its priority
  reg.AddNotifyList(1);
  reg.Notify();
  EXPECT_EQ(log, (Log{"b", "a"}));
  log.clear();
  // Only a was widened to type 2, so b must stay silent.
  reg.AddNotifyList(2);
  reg.Notify();
  EXPECT_EQ(log, (Log{"a"}));

  // Another member function of the same instance is a registration of its own.
  log.clear();
  reg.RegisterForUpdate(&a, &Holder::Other, 3, TypeParam::kMid);
  reg.AddNotifyList(3);
  reg.Notify();
  EXPECT_EQ(log, (Log{"a.other"}));
}

TYPED_TEST_P(BrokerNotifyTable, DeregisteringNarrowsOrDrops) {
  Exposed<TypeParam> reg;
  Log log;
  Holder a("a", log), b("b", log);
  reg.RegisterForUpdate(&a, &Holder::Reload, typename TypeParam::Registry::TypeList_t{1, 2}, TypeParam::kMid);
  reg.RegisterForUpdate(&b, &Holder::Reload, 1, TypeParam::kMid);

  reg.DeregisterForUpdate(&a, &Holder::Reload, 7);  // never had it: unchanged, moved to the end
  reg.AddNotifyList(1);
  reg.Notify();
  EXPECT_EQ(log, (Log{"b", "a"}));

  log.clear();
  // Narrows a from {1, 2} to {2}: type 1 now queues b alone and type 2 queues a.
  reg.DeregisterForUpdate(&a, &Holder::Reload, 1);
  reg.AddNotifyList(1);
  reg.AddNotifyList(2);
  reg.Notify();
  EXPECT_EQ(log, (Log{"b", "a"}));

  log.clear();
  reg.DeregisterForUpdate(&a, &Holder::Reload, 2);  // last type: gone
  reg.AddNotifyList(2);
  // NotifyAll ignores the queue, so a missing from the log proves that its registration is gone
  // and not merely unqueued.
  reg.NotifyAll();
  EXPECT_EQ(log, (Log{"b"}));
}

TYPED_TEST_P(BrokerNotifyTable, CallbackDeregisteredWhilePendingNeverRuns) {
  Exposed<TypeParam> reg;
  Log log;
  auto a = std::make_unique<Holder>("a", log);
  Holder b("b", log);
  reg.RegisterForUpdate(a.get(), &Holder::Reload, 1, TypeParam::kMid);
  reg.RegisterForUpdate(&b, &Holder::Reload, 1, TypeParam::kMid);
  reg.AddNotifyList(1);
  reg.DeregisterForUpdate(a.get(), &Holder::Reload, 1);
  // The holder is destroyed before Notify, so a registry that still kept the queued callback would
  // call into a dead object.
  a.reset();  // the instance goes as its owner would
  reg.Notify();
  EXPECT_EQ(log, (Log{"b"}));
}

// A holder that drops its own registration, and another's, from its reload.
template <class Traits>
class SelfRemover {
 public:
  SelfRemover(Exposed<Traits>& reg, Log& log) : m_reg(reg), m_log(log) {}
  void Reload() {
    m_log.push_back("remover");
    m_reg.DeregisterForUpdate(this, &SelfRemover::Reload, 1);
    // With no victim set, only the remover's own registration is dropped.
    if (m_victim) m_reg.DeregisterForUpdate(m_victim, &Holder::Reload, 1);
  }
  Holder* m_victim = nullptr;

 private:
  Exposed<Traits>& m_reg;
  Log& m_log;
};

TYPED_TEST_P(BrokerNotifyTable, CallbackMayDeregisterFromItsOwnRun) {
  // Both dispatch paths must cope with registrations that vanish while they run. The remover goes
  // first at kTop and drops itself and the victim, so the victim is skipped although it was due,
  // and other still runs at kLow.
  for (bool all : {false, true}) {
    Exposed<TypeParam> reg;
    Log log;
    SelfRemover<TypeParam> remover(reg, log);
    Holder victim("victim", log), other("other", log);
    remover.m_victim = &victim;
    reg.RegisterForUpdate(&remover, &SelfRemover<TypeParam>::Reload, 1, TypeParam::kTop);
    reg.RegisterForUpdate(&victim, &Holder::Reload, 1, TypeParam::kMid);
    reg.RegisterForUpdate(&other, &Holder::Reload, 1, TypeParam::kLow);
    reg.AddNotifyList(1);
    if (all) {
      reg.NotifyAll();
    } else {
      reg.Notify();
    }
    EXPECT_EQ(log, (Log{"remover", "other"})) << (all ? "NotifyAll" : "Notify");
    log.clear();
    // After NotifyAll, other is still queued from before; queuing type 1 again must not make it
    // run twice.
    reg.AddNotifyList(1);
    reg.Notify();
    EXPECT_EQ(log, (Log{"other"}));
  }
}

class Thrower {
 public:
  void Reload() {
    if (m_throw) throw std::runtime_error("reload failed");
    // Reached only when nothing was thrown, so m_runs counts completed runs.
    ++m_runs;
  }
  bool m_throw = true;
  int m_runs = 0;
};

TYPED_TEST_P(BrokerNotifyTable, ThrowingCallbackLeavesTheRestQueued) {
  Exposed<TypeParam> reg;
  Log log;
  Thrower t;
  Holder low("low", log);
  reg.RegisterForUpdate(&t, &Thrower::Reload, 1, TypeParam::kTop);
  reg.RegisterForUpdate(&low, &Holder::Reload, 1, TypeParam::kMid);
  reg.AddNotifyList(1);
  EXPECT_THROW(reg.Notify(), std::runtime_error);
  EXPECT_TRUE(log.empty());
  t.m_throw = false;
  // Nothing is queued again before this call. One completed run of t and one "low" entry show that
  // the callback that threw stayed queued along with the one behind it.
  reg.Notify();
  EXPECT_EQ(t.m_runs, 1);
  EXPECT_EQ(log, (Log{"low"}));
}

// GoogleTest needs each TYPED_TEST_P name listed here as well; a new test must be added to this
// list before the suite can be instantiated with it.
REGISTER_TYPED_TEST_SUITE_P(BrokerNotifyTable, RunsQueuedCallbacksByPriorityOnceEach,
                            NotifyAllRunsEverythingAndKeepsTheQueue, RegisteringAgainWidensAndMovesToTheEnd,
                            DeregisteringNarrowsOrDrops, CallbackDeregisteredWhilePendingNeverRuns,
                            CallbackMayDeregisterFromItsOwnRun, ThrowingCallbackLeavesTheRestQueued);

}  // namespace brokernotifytable

#endif
