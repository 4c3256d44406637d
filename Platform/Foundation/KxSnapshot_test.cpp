#include "KxSnapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

// A value whose parts a torn or freed read would show unequal.
struct Pair {
  explicit Pair(long v) : a(v), b(v) {}
  long a, b;
};

TEST(KxSnapshot, ReaderKeepsItsValueAcrossPublishAndSeesTheNextOneAfter) {
  KxSnapshot<Pair> snapshot(std::make_shared<const Pair>(1));
  std::weak_ptr<const Pair> first;
  {
    KxSnapshot<Pair>::Reader reader(snapshot);
    EXPECT_EQ(1, reader->a);
    first = snapshot.Copy();
    const std::shared_ptr<const Pair> previous = snapshot.Publish(std::make_shared<const Pair>(2));
    EXPECT_EQ(1, previous->a);
    EXPECT_EQ(1, reader->b);  // still the value it began with
  }
  KxSnapshot<Pair>::Reader again(snapshot);
  EXPECT_EQ(2, again->a);
  EXPECT_TRUE(first.expired());  // the thread's cache let go of it on the new read
}

// A snapshot made where a destroyed one lived never reads the dead one's
// cached value, which goes at the next read that misses; and reads nested deeper than the thread's cache still see
// each snapshot's own value.
TEST(KxSnapshot, ReusedAddressAndDeepNestingReadTheirOwnValues) {
  std::optional<KxSnapshot<Pair>> slot;
  slot.emplace(std::make_shared<const Pair>(10));
  { EXPECT_EQ(10, KxSnapshot<Pair>::Reader(*slot)->a); }
  const std::weak_ptr<const Pair> dead = slot->Copy();
  slot.reset();
  EXPECT_FALSE(dead.expired());  // still in this thread's cache
  slot.emplace(std::make_shared<const Pair>(20));
  { EXPECT_EQ(20, KxSnapshot<Pair>::Reader(*slot)->a); }
  EXPECT_TRUE(dead.expired());  // the read that missed let go of it

  std::vector<std::unique_ptr<KxSnapshot<Pair>>> many;
  for (long i = 0; i < 20; ++i) many.push_back(std::make_unique<KxSnapshot<Pair>>(std::make_shared<const Pair>(i)));
  std::vector<std::unique_ptr<KxSnapshot<Pair>::Reader>> readers;
  for (auto& s : many) readers.push_back(std::make_unique<KxSnapshot<Pair>::Reader>(*s));
  for (long i = 0; i < 20; ++i) {
    many[static_cast<std::size_t>(i)]->Publish(std::make_shared<const Pair>(100 + i));
    EXPECT_EQ(i, (*readers[static_cast<std::size_t>(i)])->a);
  }
  readers.clear();
  for (long i = 0; i < 20; ++i) EXPECT_EQ(100 + i, KxSnapshot<Pair>::Reader(*many[static_cast<std::size_t>(i)])->b);
}

// Readers on many threads during publishes: every read is whole, versions
// only go forward on a thread, and once every reader has read the last
// value the older ones are freed.
TEST(KxSnapshot, ReadsDuringPublishesAreWholeAndOldValuesAreFreed) {
  KxSnapshot<Pair> snapshot(std::make_shared<const Pair>(0));
  constexpr long kPublishes = 300;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::weak_ptr<const Pair>> published;
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      long last = 0;
      auto read = [&] {
        KxSnapshot<Pair>::Reader reader(snapshot);
        if (reader->a != reader->b || reader->a < last) ++wrong;
        last = reader->a;
      };
      while (!done.load()) read();
      read();  // the final value, so the thread's cache lets go of older ones
    });
  }
  for (long i = 1; i <= kPublishes; ++i) {
    auto value = std::make_shared<const Pair>(i);
    published.push_back(value);
    snapshot.Publish(std::move(value));
  }
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(0, wrong.load());
  for (long i = 0; i + 1 < kPublishes; ++i) EXPECT_TRUE(published[static_cast<std::size_t>(i)].expired()) << i;
  EXPECT_EQ(kPublishes, KxSnapshot<Pair>::Reader(snapshot)->a);
}

}  // namespace
