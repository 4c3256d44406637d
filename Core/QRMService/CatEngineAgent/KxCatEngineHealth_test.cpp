#include "KxCatEngineHealth.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <queue>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Verdict = KxCatEngineHealth::Verdict;

// Exchanges reported in a given order, at one time: "+N" question N is
// asked, "sN" it is answered, "fN" it fails.
TEST(CatEngineHealthTest, ScriptedExchanges) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::int32_t rowLimit;
    std::uint32_t inFlight;
    bool down;
  };
  const auto sequential = [](int n, const std::function<bool(int)>& answered) {
    std::vector<std::string> script;
    for (int i = 1; i <= n; ++i) {
      script.push_back("+" + std::to_string(i));
      script.push_back((answered(i) ? "s" : "f") + std::to_string(i));
    }
    return script;
  };
  const auto asked = [](int from, int to) {
    std::vector<std::string> script;
    for (int i = from; i <= to; ++i) script.push_back("+" + std::to_string(i));
    return script;
  };
  const auto reported = [](char outcome, int from, int to) {
    std::vector<std::string> script;
    for (int i = from; i <= to; ++i) script.push_back(outcome + std::to_string(i));
    return script;
  };
  const auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const Case cases[] = {
      // The row, in the order the questions were asked.
      {"late among answered: six asked before an answered one fail after it",
       {"+1", "+2", "+3", "+4", "+5", "+6", "+7", "s7", "f1", "f2", "f3", "f4", "f5", "f6"}, 5, 10, false},
      {"six asked after the last answered one fail",
       {"+1", "s1", "+2", "+3", "+4", "+5", "+6", "+7", "f2", "f3", "f4", "f5", "f6", "f7"}, 5, 10, true},
      {"five do not make the row",
       {"+1", "s1", "+2", "+3", "+4", "+5", "+6", "f2", "f3", "f4", "f5", "f6"}, 5, 10, false},
      {"an answer to one asked before them does not end their row",
       {"+1", "+2", "+3", "+4", "+5", "+6", "+7", "f2", "f3", "f4", "s1", "f5", "f6", "f7"}, 5, 10, true},
      {"an answer to one asked after them ends it",
       {"+1", "+2", "+3", "+4", "f1", "f2", "f3", "+5", "s5", "f4", "+6", "+7", "+8", "f6", "f7", "f8"}, 5, 10, false},
      // The share.
      {"a lone partner, 1 in 2 answered: half of 20 failed", sequential(20, [](int i) { return i % 2 == 1; }), 5, 10,
       true},
      {"a lone partner, 1 in 2 answered: 19 known are too few", sequential(19, [](int i) { return i % 2 == 1; }), 5,
       10, false},
      {"a lone partner, 1 in 5 answered", sequential(21, [](int i) { return i % 5 == 0; }), 5, 10, true},
      {"a lone partner, 9 in 10 answered", sequential(2000, [](int i) { return i % 10 != 0; }), 5, 10, false},
      {"a lone partner, 2 in 3 answered", sequential(300, [](int i) { return i % 3 != 0; }), 5, 10, false},
      {"questions still in flight count neither way",
       join({asked(1, 40), reported('f', 1, 10), reported('s', 11, 20), reported('f', 40, 40)}), 1000, 20, true},
      // The 40 up to question 60: 20 answered, 19 failed (41 in flight); the
      // failure of question 20 is not among them.
      {"only the window's questions count",
       join({asked(1, 60), reported('s', 1, 19), reported('f', 20, 20), reported('s', 21, 40),
             reported('f', 42, 60)}),
       1000, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KxCatEngineHealth health(c.inFlight, 0);
    std::map<std::string, KxCatEngineHealth::Exchange> begun;
    int declared = 0;
    for (const std::string& step : c.script) {
      const std::string n = step.substr(1);
      if (step[0] == '+') {
        begun[n] = health.Asked(0);
      } else if (step[0] == 's') {
        health.Answered(begun.at(n), 10000);
      } else {
        declared += health.Failed(begun.at(n), 0, c.rowLimit) == Verdict::kDeclared ? 1 : 0;
      }
    }
    EXPECT_EQ(health.Down(), c.down);
    EXPECT_EQ(declared, c.down ? 1 : 0);
    EXPECT_EQ(health.Asks(9999, 10000), !c.down);
  }
}

// Partners that each ask one question at a time, the next as soon as the
// last one's outcome comes, against an engine that answers a question in
// 1 ms or lets it fail at the 200-ms deadline, on a simulated clock. While
// the engine is not asked a partner waits for the retry wait to end.
class Simulation {
 public:
  // Whether the engine answers question `number` (in the order asked),
  // asked at `ms`.
  using Engine = std::function<bool(std::uint64_t number, std::int64_t ms)>;
  static constexpr std::int64_t kDeadlineMs = 200;
  static constexpr std::int64_t kRetryWaitMs = 10000;
  static constexpr std::int32_t kRowLimit = 5;

  Simulation(int partners, Engine engine) : m_engine(std::move(engine)) {
    for (int p = 0; p < partners; ++p) m_events.push({0, m_order++, kAsk, {}});
  }

  // Runs until `questions` have been asked.
  void Run(std::uint64_t questions) {
    while (!m_events.empty() && m_health.Questions() < questions) {
      const Event e = m_events.top();
      m_events.pop();
      if (e.what == kAsk) {
        Ask(e.ms);
        continue;
      }
      const Verdict v = e.what == kAnswer ? m_health.Answered(e.exchange, kRetryWaitMs)
                                          : m_health.Failed(e.exchange, e.ms, kRowLimit);
      if (v == Verdict::kDeclared || v == Verdict::kDown) Stopped(e.exchange.number);
      if (v == Verdict::kDeclared) ++declarations;
      if (v == Verdict::kEnded) ++ends;
      m_events.push({e.ms, m_order++, kAsk, {}});
    }
  }

  const KxCatEngineHealth& Health() const { return m_health; }
  int declarations = 0;
  int ends = 0;
  // Questions asked from the first after a retry wait (or the start) until
  // the engine is not asked again, each time.
  std::vector<std::uint64_t> askedUntilStopped;
  // Questions asked in all while the engine was not asked: none.
  std::uint64_t askedWhileStopped = 0;

 private:
  enum What { kAsk, kAnswer, kFail };
  struct Event {
    std::int64_t ms;
    std::uint64_t order;
    What what;
    KxCatEngineHealth::Exchange exchange;
    bool operator>(const Event& o) const { return std::tie(ms, order) > std::tie(o.ms, o.order); }
  };

  void Ask(std::int64_t ms) {
    if (!m_health.Asks(ms, kRetryWaitMs)) {
      // Decided without the engine; the partner's next lookup that asks
      // comes once the wait has passed.
      m_events.push({m_health.LastFailureMs() + kRetryWaitMs, m_order++, kAsk, {}});
      return;
    }
    const KxCatEngineHealth::Exchange exchange = m_health.Asked(ms);
    if (m_stopped) {
      m_stopped = false;
      m_resumedAt = exchange.number;
    }
    const bool answers = m_engine(exchange.number, ms);
    m_events.push({ms + (answers ? 1 : kDeadlineMs), m_order++, answers ? kAnswer : kFail, exchange});
  }
  void Stopped(std::uint64_t) {
    if (m_stopped) return;
    askedUntilStopped.push_back(m_health.Questions() - m_resumedAt + 1);
    m_stopped = true;
  }

  Engine m_engine;
  // As the agent makes it with the default CatEngineMaxConnections (100).
  KxCatEngineHealth m_health{200, 0};
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> m_events;
  std::uint64_t m_order = 0;
  bool m_stopped = false;
  std::uint64_t m_resumedAt = 1;
};

// Engines that answer some questions in time and never the others, at one
// lookup in flight and at many: one that fails at least half of them is
// declared down within the window's questions (each time, after each retry
// wait); one that answers 9 in 10 never is. A stall of every question in
// flight among answered ones is the row's: declared, as before.
TEST(CatEngineHealthTest, EnginesThatAnswerSomeQuestions) {
  struct Case {
    const char* name;
    int partners;
    Simulation::Engine engine;
    bool declared;
    // Each declaration comes within the window's questions, and those
    // asked while the first outcomes were in flight (the stall's first
    // comes after thousands answered).
    bool soon = true;
  };
  const auto oneIn = [](std::uint64_t k) { return [k](std::uint64_t n, std::int64_t) { return n % k == 0; }; };
  const auto lateOn = [](std::uint64_t k) { return [k](std::uint64_t n, std::int64_t) { return n % k != 0; }; };
  // Every question asked in 300 ms from the 50th stalls.
  const auto stall = [](std::uint64_t, std::int64_t ms) { return ms < 50 || ms >= 350; };
  const Case cases[] = {
      {"a lone partner, 1 in 2", 1, oneIn(2), true},
      {"a lone partner, 1 in 5", 1, oneIn(5), true},
      {"a lone partner, late on 1 in 10", 1, lateOn(10), false},
      {"8 partners, 1 in 5", 8, oneIn(5), true},
      {"8 partners, late on 1 in 10", 8, lateOn(10), false},
      {"200 in flight, 1 in 2", 200, oneIn(2), true},
      {"200 in flight, 1 in 5", 200, oneIn(5), true},
      {"200 in flight, 1 in 10", 200, oneIn(10), true},
      {"200 in flight, late on 1 in 5", 200, lateOn(5), false},
      {"200 in flight, late on 1 in 10", 200, lateOn(10), false},
      {"200 in flight, a stall of everything in flight", 200, stall, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation sim(c.partners, c.engine);
    sim.Run(20000);
    const KxCatEngineHealth& health = sim.Health();
    if (!c.declared) {
      EXPECT_EQ(sim.declarations, 0);
      EXPECT_FALSE(health.Down());
      continue;
    }
    ASSERT_GE(sim.declarations, 1);
    ASSERT_FALSE(sim.askedUntilStopped.empty());
    if (!c.soon) continue;
    for (const std::uint64_t asked : sim.askedUntilStopped) EXPECT_LE(asked, health.Window() + c.partners);
  }
}

// A broken engine asked again after each retry wait is declared again
// within the window's questions each time; the first answer to a question
// asked after a wait ends the declaration, the engine being asked.
TEST(CatEngineHealthTest, AnEngineStillBrokenAfterTheWaitIsDeclaredAgain) {
  for (const int partners : {1, 8, 200}) {
    SCOPED_TRACE(partners);
    Simulation sim(partners, [](std::uint64_t n, std::int64_t) { return n % 5 == 0; });
    sim.Run(20000);
    EXPECT_GE(sim.declarations, 3);
    EXPECT_GE(sim.ends, sim.declarations - 1);
    EXPECT_GE(sim.askedUntilStopped.size(), 3u);
    for (const std::uint64_t asked : sim.askedUntilStopped) EXPECT_LE(asked, sim.Health().Window() + partners);
    // A wait is 10 s: the questions asked go on long after the first.
    EXPECT_GE(sim.Health().Questions(), 20000u);
  }
}

// A declaration holds its retry wait whatever exchanges begun before it had
// passed report; the first answer to a question asked after it ends it, and
// the share begins again with the questions asked after the declaration.
TEST(CatEngineHealthTest, ADeclarationHoldsItsWaitAndTheShareBeginsAgainAfterIt) {
  KxCatEngineHealth health(10, 0);
  std::vector<KxCatEngineHealth::Exchange> first;
  for (int i = 0; i < 21; ++i) first.push_back(health.Asked(0));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(health.Failed(first[i], 100, 1000), i == 19 ? Verdict::kDeclared : Verdict::kNone) << i;
  }
  EXPECT_FALSE(health.Asks(10099, 10000));
  EXPECT_TRUE(health.Asks(10100, 10000));
  EXPECT_EQ(health.Answered(first[20], 10000), Verdict::kHeld) << "asked before the declaration";
  EXPECT_TRUE(health.Down());

  // After the wait: those asked before the declaration are out of the
  // share; the 20th failure since is past it again, which extends the wait.
  std::vector<KxCatEngineHealth::Exchange> again;
  for (int i = 0; i < 20; ++i) again.push_back(health.Asked(10100));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(health.Failed(again[i], 10300 + i, 1000), i == 19 ? Verdict::kDown : Verdict::kNone) << i;
  }
  EXPECT_EQ(health.LastFailureMs(), 10319);
  EXPECT_FALSE(health.Asks(20318, 10000));
  const KxCatEngineHealth::Exchange answered = health.Asked(20319);
  EXPECT_EQ(health.Answered(answered, 10000), Verdict::kEnded);
  EXPECT_FALSE(health.Down());
  EXPECT_EQ(health.Row(), 0);
}

// Many threads report at once: the counts stay whole (ThreadSanitizer
// checks the rest).
TEST(CatEngineHealthTest, ManyThreadsReportAtOnce) {
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "1 in 5 answered" : "all answered");
    KxCatEngineHealth health(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          const KxCatEngineHealth::Exchange e = health.Asked(0);
          if (!broken || e.number % 5 == 0) {
            health.Answered(e, 10000);
          } else {
            health.Failed(e, 0, 5);
          }
          health.Asks(0, 10000);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(health.Questions(), 16000u);
    EXPECT_EQ(health.Down(), broken);
    if (!broken) {
      EXPECT_EQ(health.Row(), 0);
    }
  }
}

}  // namespace
