#include "KxStringDevice.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KxStringDevice, ReadsFromTheStartAndAppendsWrites) {
  std::string text = "ab";
  KxStringDevice dev(text);
  char b[8];
  ASSERT_EQ(dev.Read(b, 1), 1);
  EXPECT_EQ(b[0], 'a');
  EXPECT_EQ(dev.Write("cd", 2), 2);
  EXPECT_EQ(text, "abcd");
  // Reading goes on where it stopped and sees the appended bytes.
  ASSERT_EQ(dev.Read(b, sizeof b), 3);
  EXPECT_EQ(std::string(b, 3), "bcd");
  EXPECT_EQ(dev.Read(b, sizeof b), 0);
  EXPECT_TRUE(dev.Flush());
}

}  // namespace
