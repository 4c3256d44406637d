/*
 * Checks the number and lower-case helpers against literal results, including the extremes of int
 * and bases just outside the valid range.
 */
#include "KxCRuntime.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(KxCRuntimeTest, ItoaTable) {
  struct Case {
    int value;
    int base;
    const char* text;
  } cases[] = {
      {0, 10, "0"},          {42, 10, "42"},       {-42, 10, "-42"},
      {INT_MIN, 10, "-2147483648"}, {INT_MAX, 10, "2147483647"}, {255, 16, "ff"},
      {-1, 16, "ffffffff"},  {5, 2, "101"},        {-1, 2, "11111111111111111111111111111111"},
      {35, 36, "z"},         {10, 1, ""},          {10, 37, ""},
  };
  for (const auto& c : cases) {
    // The longest result, -1 in base 2, needs 32 digits and the terminating NUL, which fills this
    // buffer exactly.
    char buf[33];
    EXPECT_STREQ(itoa(c.value, buf, c.base), c.text) << c.value << " base " << c.base;
  }
}

TEST(KxCRuntimeTest, StrlwrInPlace) {
  char text[] = "Content-TYPE: X\xC9";
  EXPECT_EQ(strlwr(text), text);
  EXPECT_STREQ(text, "content-type: x\xC9");
  EXPECT_EQ(strlwr(nullptr), nullptr);
}

}  // namespace
