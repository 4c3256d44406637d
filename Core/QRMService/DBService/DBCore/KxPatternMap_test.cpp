#include "KxPatternMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KxSimplePattern.h"

namespace {

// Groups published while lookups run: each lookup sees one whole map, the
// categories 1..k added so far in order, and k never goes back on a thread.
TEST(KxPatternMapTest, GroupsPublishedDuringLookupsAreSeenWhole) {
  constexpr unsigned short kCategories = 60;
  KxPatternMap map;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::size_t last = 0;
      std::vector<unsigned short> found;
      auto look = [&] {
        map.findMatches("HTTP://WWW.FOO.TEST/SETUP.EXE", found);
        for (std::size_t i = 0; i < found.size(); ++i) {
          if (found[i] != i + 1) ++wrong;
        }
        if (found.size() < last) ++wrong;
        last = found.size();
        ++lookups;
      };
      while (!done.load()) look();
      look();
      if (last != kCategories) ++wrong;
    });
  }
  for (unsigned short c = 1; c <= kCategories; ++c) {
    KxPatternGroup group("foo");
    group.AddPattern(KxSmartPointer<KxPattern>(new KxSimplePattern(".exe")));
    map.addPatternGroup(group, c);
    map.addPatternGroup(KxPatternGroup("never"), static_cast<unsigned short>(1000 + c));  // no patterns: no match
  }
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_GT(lookups.load(), 0);
  std::vector<unsigned short> categories;
  map.getCategories(categories);
  EXPECT_EQ(2u * kCategories, categories.size());
}

}  // namespace
