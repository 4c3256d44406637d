/*
 * Drives KxMTU through sets of weighted terms: a set adds up the weights of its terms found in a
 * URL and reports its category once the total passes the threshold. The helpers build terms and
 * sets, a lookup returns the categories that fired, and the counters are read back as text through
 * the inspection interface. The tests cover the scoring rules, the statistics across loads, loads
 * racing with lookups, and terms that cannot be compiled.
 */
#include "KxMTU.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "InspectionProbe.h"
#include "KxUrl.h"
#include "LogCapture.h"
#include "KxCategoryTestSupport.h"

namespace {

using kstr::diag::LV_DEBUG;
using kstr::diag::LV_WARN;

// The target is a plain int so that a case can pass a raw number such as 7 and have it cast to the
// enum here.
KxMTU::mtuTerm_t Term(const std::string& text, std::int16_t weight, int target = KxMTU::TARGET_FULL_URL,
                      KxPattern::Type_t type = KxPattern::SUBSTRING) {
  KxMTU::mtuTerm_t t;
  t.str = text;
  t.weight = weight;
  t.target = static_cast<KxMTU::Target_t>(target);
  t.type = type;
  return t;
}

KxMTU::mtuSet_t Set(std::uint16_t cat, std::uint16_t threshold, KxMTU::mtuTerms_t terms) {
  KxMTU::mtuSet_t s;
  s.catId = cat;
  s.threshold = threshold;
  s.terms = std::move(terms);
  return s;
}

std::vector<std::uint16_t> Fired(KxMTU& mtu, const std::string& url) {
  std::vector<std::uint16_t> cats;
  mtu.Lookup(KxUrl(url), cats);
  return cats;
}

std::string MtuValue(const std::string& key) { return kxcattest::Inspected("FilteringService.Categories.MTU", key); }

class MTUTest : public ::testing::Test {
 protected:
  // Takes the sets by value because KxMTU::Load wants an lvalue and hands the previous sets back
  // through it; the copy absorbs them.
  void Load(KxMTU::mtuSets_t sets) { m_mtu.Load(sets); }
  kxcattest::PlatformReset m_reset;
  KxMTU m_mtu;
};

TEST_F(MTUTest, ThresholdsAndTargets) {
  struct Case {
    const char* name;
    KxMTU::mtuSet_t set;
    const char* url;
    bool fires;
  };
  // The comparison is strict: poker 3 + chips 2 = 5 does not pass threshold 5, while bet 1 makes 6
  // and does. Two weights of 32767 would add up to 65534, yet threshold 32767 must still hold, so
  // the total may not climb above it. Term order matters too: with 1 then -5 the set fires at the
  // first term, before the total could drop to -4.
  const Case cases[] = {
      {"total equal to the threshold", Set(1, 5, {Term("poker", 3), Term("chips", 2)}), "http://a/poker/chips", false},
      {"one more positive term", Set(1, 5, {Term("poker", 3), Term("chips", 2), Term("bet", 1)}),
       "http://a/poker/chips/bet", true},
      {"threshold 0, first positive term", Set(1, 0, {Term("x", 1)}), "http://a/x", true},
      {"threshold 32767 never fires", Set(1, 32767, {Term("a", 32767), Term("b", 32767)}), "http://a/ab", false},
      {"negative weight after firing is never read", Set(1, 0, {Term("a", 1), Term("b", -5)}), "http://h/ab", true},
      {"host target", Set(1, 0, {Term("casino", 1, KxMTU::TARGET_HOSTNAME)}), "http://www.casino.test/", true},
      {"file target misses the host", Set(1, 0, {Term("casino", 1, KxMTU::TARGET_FILENAME)}),
       "http://www.casino.test/", false},
      {"upper case in the path", Set(1, 0, {Term("Poker", 1, KxMTU::TARGET_FILENAME)}), "http://a/POKER.html", true},
      {"target 7 sees an empty text", Set(1, 0, {Term("", 1, 7)}), "http://a/", true},
      {"prefix", Set(1, 0, {Term("www.", 1, KxMTU::TARGET_HOSTNAME, KxPattern::PREFIX)}), "http://www.a/", true},
      {"suffix", Set(1, 0, {Term(".exe", 1, KxMTU::TARGET_FILENAME, KxPattern::SUFFIX)}), "http://a/b.EXE", true},
      {"regex", Set(1, 0, {Term("p[o0]ker", 1, KxMTU::TARGET_FULL_URL, KxPattern::REGEX)}), "http://a/P0KER", true},
  };
  for (const Case& c : cases) {
    Load({c.set});
    EXPECT_EQ(Fired(m_mtu, c.url), c.fires ? std::vector<std::uint16_t>{1} : std::vector<std::uint16_t>{}) << c.name;
  }
}

TEST_F(MTUTest, OneCategoryOncePerLookupAndCounters) {
  kxtest::LogCapture cap("FilteringService.Categories", LV_DEBUG);
  // Two sets share category 5 and both match "ab"; the second must be skipped, so the result holds
  // 5 once and its hit count stays 1.
  Load({Set(5, 0, {Term("a", 1)}), Set(5, 0, {Term("b", 1)}), Set(6, 0, {Term("b", 1)})});
  EXPECT_EQ(Fired(m_mtu, "http://h/ab"), (std::vector<std::uint16_t>{5, 6}));
  EXPECT_TRUE(cap.Has(LV_DEBUG, "  already matched cat 5, skipping..."));
  EXPECT_TRUE(Fired(m_mtu, "http://h/zzz").empty());
  EXPECT_EQ(MtuValue("numLookups"), "2");
  EXPECT_EQ(MtuValue("mtuHits"), "1");
  EXPECT_EQ(MtuValue("mtuMisses"), "1");
  EXPECT_EQ(MtuValue("category hit map"), "Categories hit 2\n  5 = 1\n  6 = 1");
  // The URL is listed once per category hit, not per lookup: the first lookup hit 5 and 6 and
  // gives two entries, the miss on "zzz" none.
  EXPECT_EQ(MtuValue("url list"), "Last 2 urls:\nhttp://h/ab\nhttp://h/ab");

  Load({Set(9, 0, {Term("q", 1)})});
  EXPECT_EQ(MtuValue("numLookups"), "0");
  EXPECT_EQ(MtuValue("category hit map"), "Categories hit 0");
  EXPECT_EQ(MtuValue("url list"), "Last 2 urls:\nhttp://h/ab\nhttp://h/ab") << "the URL list survives a load";

  // These 101 hits follow the 2 entries already listed, 103 in total, so the cap of 101 has
  // already pushed out both old URLs; one more hit must leave the length unchanged.
  for (int i = 0; i < 101; ++i) Fired(m_mtu, "http://h/q" + std::to_string(i));
  EXPECT_EQ(MtuValue("url list").substr(0, 14), "Last 101 urls:");
  Fired(m_mtu, "http://h/q-last");
  const std::string list = MtuValue("url list");
  EXPECT_EQ(list.substr(0, 15), "Last 101 urls:\n");
  EXPECT_EQ(list.find("http://h/ab"), std::string::npos) << "the oldest went first";
  EXPECT_NE(list.find("http://h/q-last"), std::string::npos);
}

// Loads during lookups on several threads: each lookup sees one whole list
// of sets, and a load still resets the counters the threads added to.
TEST_F(MTUTest, LoadsDuringLookupsAreSeenWhole) {
  // Loaded before the readers start, so that none of them can see an empty list and count it as
  // wrong.
  Load({Set(5, 0, {Term("a", 1)})});
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::vector<std::uint16_t> cats = Fired(m_mtu, "http://h/ab");
        // The lists yield {5} or {6}, since category 7's term is not in the URL; a mixture such as
        // {5, 6}, or an empty result, would mean a half-replaced list.
        if (cats != std::vector<std::uint16_t>{5} && cats != std::vector<std::uint16_t>{6}) ++wrong;
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    if (round % 2) Load({Set(6, 0, {Term("b", 1)}), Set(7, 0, {Term("zzz", 1)})});
    else Load({Set(5, 0, {Term("a", 1)})});
  }
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(0, wrong.load());
  Load({Set(5, 0, {Term("a", 1)})});
  EXPECT_EQ(Fired(m_mtu, "http://h/ab"), std::vector<std::uint16_t>{5});
  EXPECT_EQ(MtuValue("numLookups"), "1");
  EXPECT_EQ(MtuValue("mtuHits"), "1");
}

TEST_F(MTUTest, ATermThatDoesNotCompileOnlyWarns) {
  kxtest::LogCapture cap("FilteringService.Categories", LV_DEBUG);
  Load({Set(1, 0, {Term("z", 1)})});
  // Makes the lookup counter non-zero, so the later check for "0" proves a reset.
  Fired(m_mtu, "http://h/z");
  KxMTU::mtuTerm_t unknown = Term("x", 1);
  unknown.type = static_cast<KxPattern::Type_t>(5);
  // Set 2 can fire on "ok" alone, 2 against threshold 1, which shows that the bad terms around it
  // do not take the set down.
  KxMTU::mtuSets_t sets{Set(2, 1, {Term("(", 5, KxMTU::TARGET_FULL_URL, KxPattern::REGEX), Term("ok", 2), unknown}),
                        Set(3, 0, {Term("later", 1, KxMTU::TARGET_FULL_URL, KxPattern::REGEX)})};
  EXPECT_NO_THROW(m_mtu.Load(sets));
  ASSERT_EQ(sets.size(), 1u) << "the previous sets come back";
  EXPECT_TRUE(cap.Contains("term does not compile: ("));
  EXPECT_TRUE(cap.Has(LV_WARN, "    unknown term type 5"));
  EXPECT_EQ(MtuValue("numLookups"), "0") << "the counters were reset";
  EXPECT_EQ(Fired(m_mtu, "http://h/ok/later/x"), (std::vector<std::uint16_t>{2, 3}));
  EXPECT_TRUE(Fired(m_mtu, "http://h/(").empty()) << "the bad term has no matcher";
}

}  // namespace
