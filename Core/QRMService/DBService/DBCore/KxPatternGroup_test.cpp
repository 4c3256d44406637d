/*
 * Checks how groups compare, merge, print and match, then puts them into a map and checks its
 * category listing, lookup and dump. The group `a` runs through all these steps, so the later
 * expectations rest on the merge.
 */
#include "KxPatternGroup.h"

#include <gtest/gtest.h>

#include <sstream>

#include "KxPatternMap.h"
#include "KxSimplePrefixPattern.h"
#include "KxSimpleSuffixPattern.h"

TEST(KxPatternGroupTest, MergeDropsDuplicatesAndDisplayShowsKinds) {
  KxPatternGroup a("foo"), b("foo"), none;
  a.AddPattern(KxSmartPointer<KxPattern>(new KxSimplePattern("bar")));
  b.AddPattern(KxSmartPointer<KxPattern>(new KxSimplePattern("bar")));
  b.AddPattern(KxSmartPointer<KxPattern>(new KxSimpleSuffixPattern("exe")));
  EXPECT_TRUE(a.CompareCommonString(b));
  EXPECT_FALSE(a.CompareCommonString(none));
  // An empty common string counts as none.
  EXPECT_TRUE(none.CompareCommonString(KxPatternGroup("")));
  a.Merge(b);
  ASSERT_EQ(2u, a.GetPatterns().size());
  std::ostringstream os;
  os << a;
  EXPECT_EQ(
      "Common String size 3 ->foo<-, Num Patterns: 2\n\t\t1: SUBSTRING size 3 ->bar<-\n\t\t2: SUFFIX size 3 ->exe<-\n",
      os.str());
  EXPECT_TRUE(a.findMatches("foo.exe"));
  EXPECT_FALSE(a.findMatches("bar.exe"));
  EXPECT_FALSE(KxPatternGroup("foo").findMatches("foo"));  // no patterns never matches

  KxPatternMap map;
  map.addPatternGroup(a, 7);
  map.addPatternGroup(KxPatternGroup("zzz"), 2);
  std::vector<unsigned short> cats = {9};
  map.getCategories(cats);
  // getCategories appends, so the 9 already there stays in front; findMatches below clears it.
  EXPECT_EQ((std::vector<unsigned short>{9, 2, 7}), cats);
  // Category 2 holds a group without patterns, which leaves 7 as the one match.
  EXPECT_EQ(1, map.findMatches("FOO.EXE", cats));
  EXPECT_EQ(std::vector<unsigned short>{7}, cats);
  std::ostringstream dump;
  dump << map;
  EXPECT_EQ(0u, dump.str().find("Num Categories: 2\nCategory 2, Num Groups: 1\n\tGroup 1: Common String size 3"));
}
