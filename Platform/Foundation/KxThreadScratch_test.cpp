#include "KxThreadScratch.h"

#include <gtest/gtest.h>

#include "KxFiber.h"

#include <string>
#include <thread>

namespace {

struct TestTag;

// The kept object comes back to the thread's next use with its storage;
// a nested use and another thread each get an object of their own.
TEST(KxThreadScratchTest, KeptPerThreadAndNotSharedByNestedUses) {
  const char* firstData = nullptr;
  {
    KxThreadScratch<std::string, TestTag> scratch;
    std::string& text = scratch.Get();
    text.assign(100, 'a');
    firstData = text.data();
    {
      KxThreadScratch<std::string, TestTag> nested;
      EXPECT_NE(&text, &nested.Get());
      EXPECT_TRUE(nested.Get().empty());
      nested.Get() = "nested";
    }
    EXPECT_EQ(std::string(100, 'a'), text);
  }
  {
    KxThreadScratch<std::string, TestTag> again;
    std::string& text = again.Get();
    EXPECT_EQ(firstData, text.data()) << "the storage is kept";
    text.clear();
    text.assign(50, 'b');
    EXPECT_EQ(firstData, text.data()) << "and reused";
  }
  std::thread other([&] {
    KxThreadScratch<std::string, TestTag> elsewhere;
    EXPECT_TRUE(elsewhere.Get().empty());
    EXPECT_NE(firstData, elsewhere.Get().data());
  });
  other.join();
}

struct FiberTag;

// A body on a fiber has the fiber's own object: held across a suspension,
// it leaves the thread's to the thread, and comes back to the fiber's next
// body with its storage; another fiber has its own.
TEST(KxThreadScratchTest, KeptPerFiberAcrossSuspensions) {
  const char* threadData = nullptr;
  {
    KxThreadScratch<std::string, FiberTag> scratch;
    scratch.Get().assign(100, 't');
    threadData = scratch.Get().data();
  }
  KxFiber fiber(256 * 1024), other(256 * 1024);
  const char* fiberData = nullptr;
  ASSERT_FALSE(fiber.Start([&] {
    KxThreadScratch<std::string, FiberTag> scratch;
    scratch.Get().assign(100, 'f');
    fiberData = scratch.Get().data();
    KxFiber::Suspend();
    EXPECT_EQ(std::string(100, 'f'), scratch.Get());
  }));
  {
    KxThreadScratch<std::string, FiberTag> scratch;  // the thread's, free while the body waits
    EXPECT_EQ(threadData, scratch.Get().data());
  }
  ASSERT_TRUE(other.Start([&] {
    KxThreadScratch<std::string, FiberTag> scratch;
    EXPECT_TRUE(scratch.Get().empty());
    EXPECT_NE(fiberData, scratch.Get().data());
  }));
  ASSERT_TRUE(fiber.Resume());
  ASSERT_TRUE(fiber.Start([&] {
    KxThreadScratch<std::string, FiberTag> scratch;
    EXPECT_EQ(fiberData, scratch.Get().data()) << "the fiber's storage is kept for its next body";
  }));
}

}  // namespace
