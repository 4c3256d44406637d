#include "KxKeywordMatcher.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Found = std::map<unsigned short, std::string>;

// The matcher before the automaton: every expression of every entry
// searched in turn.
Found SearchOneByOne(const KxKeywordMatcher::Entries& entries, const std::string& text, std::uint32_t role) {
  Found found;
  for (const auto& [key, list] : entries) {
    if (role != 0 && role != key.roleId) continue;
    for (const KxRegExRef& re : list) {
      if (re->Search(text)) {
        found[key.catId] = re->Original();
        break;
      }
    }
  }
  return found;
}

Found Names(const std::map<unsigned short, KxRegExRef>& matches) {
  Found found;
  for (const auto& [category, re] : matches) found[category] = re->Original();
  return found;
}

void Add(KxKeywordMatcher::Entries& entries, std::uint32_t role, std::uint16_t category,
         const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    entries[{role, category}].push_back(std::make_shared<const KxRegEx>(p, true, false));
  }
}

// Keywords as administrators write them, with the syntax the automaton
// cannot take (back-references, look-around, \Z, non-ASCII) among them.
KxKeywordMatcher::Entries Keywords() {
  KxKeywordMatcher::Entries e;
  Add(e, 1, 3, {"casino", "poker", "\\bbet\\b"});
  Add(e, 1, 10, {"pl.y", "play", "^http://games\\."});
  Add(e, 1, 20, {"\\.exe$", "(ab)\\1", "foo(?=bar)", "end\\Z"});
  Add(e, 1, 30, {"caf\xC3\xA9", "[0-9]{4}-[0-9]{2}"});
  Add(e, 2, 3, {"lotto", "casino"});
  Add(e, 2, 40, {"^line2$", "a.b", "[[:digit:]]x\\d", "(?-i:CaseOnly)", "x{2,3}y"});
  return e;
}

void ExpectTheTable(const KxKeywordMatcher& matcher, const KxKeywordMatcher::Entries& entries) {
  struct Case {
    const char* text;
    std::uint32_t role;
    Found expected;
  };
  const Case cases[] = {
      {"http://h/nothing", 0, {}},
      {"http://h/CASINO", 1, {{3, "casino"}}},                          // case-insensitive
      {"http://h/casino", 0, {{3, "casino"}}},                          // role 2's entry wins, same text
      {"http://h/casino/lotto", 2, {{3, "lotto"}}},                     // first in order, not first in text
      {"http://h/Poker/casino", 1, {{3, "casino"}}},                    // first in order within the entry
      {"http://h/alphabet", 1, {}},                                     // whole words
      {"http://h/a-bet-x", 1, {{3, "\\bbet\\b"}}},
      {"http://h/play", 1, {{10, "pl.y"}}},                             // the first of two that match
      {"HTTP://GAMES.h/", 1, {{10, "^http://games\\."}}},
      {"http://h/setup.EXE", 1, {{20, "\\.exe$"}}},
      {"http://h/setup.exe?x", 1, {}},
      {"http://h/abab", 1, {{20, "(ab)\\1"}}},                          // back-reference, searched alone
      {"http://h/abba", 1, {}},
      {"http://h/foobar", 1, {{20, "foo(?=bar)"}}},                     // look-ahead
      {"http://h/foobaz", 1, {}},
      {"http://h/end", 1, {{20, "end\\Z"}}},
      {"http://h/CAF\xC3\xA9", 1, {{30, "caf\xC3\xA9"}}},
      {"http://h/2024-05", 1, {{30, "[0-9]{4}-[0-9]{2}"}}},
      {"line1\nline2\nline3", 2, {{40, "^line2$"}}},                    // ^ and $ at line ends
      {"a\nb", 2, {{40, "a.b"}}},                                       // . takes a newline
      {"http://h/7X1", 2, {{40, "[[:digit:]]x\\d"}}},
      {"http://h/caseonly", 2, {}},                                     // an inline flag wins
      {"http://h/CaseOnly", 2, {{40, "(?-i:CaseOnly)"}}},
      {"http://h/xxy", 2, {{40, "x{2,3}y"}}},
      {"http://h/casino/play/a\xFF", 0, {{3, "casino"}, {10, "pl.y"}}},  // bytes that are not UTF-8
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    std::map<unsigned short, KxRegExRef> matches;
    matcher.Find(c.text, c.role, matches);
    EXPECT_EQ(c.expected, Names(matches)) << c.text << " role " << c.role;
    EXPECT_EQ(SearchOneByOne(entries, c.text, c.role), Names(matches)) << c.text << " role " << c.role;
  }
}

// Run on a thread pinned to each CPU the process may use, so every CPU's
// copy of the automaton answers the table.
TEST(KeywordMatcherTest, AgreesWithSearchingEachExpressionInTurn) {
  const KxKeywordMatcher::Entries entries = Keywords();
  const KxKeywordMatcher matcher(entries);
  EXPECT_GT(matcher.AutomatonSize(), 10u);
  EXPECT_LT(matcher.AutomatonSize(), 19u) << "back-references, look-around, \\Z and non-ASCII are searched alone";
  ExpectTheTable(matcher, entries);

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    SCOPED_TRACE("cpu " + std::to_string(cpu));
    std::thread pinned([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ASSERT_EQ(0, pthread_setaffinity_np(pthread_self(), sizeof one, &one));
      ExpectTheTable(matcher, entries);
    });
    pinned.join();
  }
}

TEST(KeywordMatcherTest, EmptySetFindsNothingAndFindAddsToTheMap) {
  std::map<unsigned short, KxRegExRef> matches;
  KxKeywordMatcher().Find("http://h/casino", 0, matches);
  EXPECT_TRUE(matches.empty());

  KxKeywordMatcher::Entries entries;
  Add(entries, 1, 3, {"casino"});
  const KxKeywordMatcher matcher(entries);
  matches[7] = entries.begin()->second.front();
  matcher.Find("http://h/casino", 0, matches);
  EXPECT_EQ(2u, matches.size());
}

}  // namespace
