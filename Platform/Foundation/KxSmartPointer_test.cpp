/*
 * Checks that counted pointers share one object among their copies and that the last one to let go
 * disposes of it exactly once. Tracked objects add to a counter that each test declares ahead of
 * its pointers, so the counter outlives the objects that write to it. The cases go from one thread
 * to copies made and dropped on eight at once, and end with a caller-supplied reaper in place of
 * the default.
 */
#include "KxSmartPointer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Base {
  virtual ~Base() = default;
  virtual int Value() const { return 1; }
};

// Counts its destructions: a second delete or a leak shows in the count.
struct Tracked : Base {
  explicit Tracked(std::atomic<int>& deaths) : m_deaths(deaths) {}
  ~Tracked() override { ++m_deaths; }
  int Value() const override { return 2; }
  std::atomic<int>& m_deaths;
};

using Ptr = KxSmartPointer<Base, DefaultReaper<Base>>;

TEST(KxSmartPointerTest, EmptyAndNull) {
  Ptr empty;
  Ptr null(nullptr);
  EXPECT_TRUE(empty.IsNull());
  EXPECT_TRUE(null.IsNull());
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.UseCount(), 0);
  Ptr copy(empty);
  EXPECT_TRUE(copy.IsNull());
}

TEST(KxSmartPointerTest, CopiesShareAndAssignmentReleasesTheOld) {
  std::atomic<int> deaths{0};
  Ptr a(new Tracked(deaths));  // deleted through Base's virtual destructor
  EXPECT_FALSE(a.IsNull());
  EXPECT_EQ(a->Value(), 2);
  EXPECT_EQ((*a).Value(), 2);
  {
    Ptr b(a);
    EXPECT_EQ(a.UseCount(), 2);
    EXPECT_TRUE(a == b);
  }
  EXPECT_EQ(a.UseCount(), 1);
  EXPECT_EQ(deaths, 0);

  Ptr c(new Tracked(deaths));
  Ptr keep(c);
  c = a;  // c's old object still held by keep
  EXPECT_EQ(deaths, 0);
  EXPECT_EQ(a.UseCount(), 2);
  // Drops the last reference to the second object; the first is still shared by a and c.
  keep = Ptr();
  EXPECT_EQ(deaths, 1);
  c = c;  // self-assignment keeps the object
  EXPECT_EQ(a.UseCount(), 2);
  a = Ptr();
  c = Ptr();
  EXPECT_EQ(deaths, 2);
}

TEST(KxSmartPointerTest, CountsAcrossThreadsAndDeletesOnce) {
  std::atomic<int> deaths{0};
  {
    Ptr shared(new Tracked(deaths));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([shared] {  // each thread starts from its own copy
        for (int i = 0; i < 10000; ++i) {
          Ptr a(shared);
          Ptr b;
          b = a;
          EXPECT_EQ(b->Value(), 2);
        }
      });
    }
    // Joining first matters: each thread's captured copy is gone by then, which leaves shared as
    // the one owner.
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared.UseCount(), 1);
    EXPECT_EQ(deaths, 0);
  }
  EXPECT_EQ(deaths, 1);
}

TEST(KxSmartPointerTest, LastReleaseOnAnotherThreadDeletes) {
  std::atomic<int> deaths{0};
  Ptr p(new Tracked(deaths));
  std::vector<std::thread> threads;
  // Nine owners, p and eight captured copies, let go in no fixed order, so the delete may fall on
  // any of the threads.
  for (int t = 0; t < 8; ++t) threads.emplace_back([copy = p]() mutable { copy = Ptr(); });
  p = Ptr();
  for (auto& t : threads) t.join();
  EXPECT_EQ(deaths, 1);
}

struct CountingReaper {
  static int& Reaped() {
    static int n = 0;
    return n;
  }
  void operator()(int* p) const {
    ++Reaped();
    delete p;
  }
};

TEST(KxSmartPointerTest, CustomReaperRunsOnLastRelease) {
  // The count is static and would carry over if the test ran again in the same process.
  CountingReaper::Reaped() = 0;
  {
    KxSmartPointer<int, CountingReaper> a(new int(5));
    auto b = a;
    EXPECT_EQ(*b, 5);
  }
  EXPECT_EQ(CountingReaper::Reaped(), 1);
}

}  // namespace
