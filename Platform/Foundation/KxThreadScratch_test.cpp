#include "KxThreadScratch.h"

#include <gtest/gtest.h>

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

}  // namespace
