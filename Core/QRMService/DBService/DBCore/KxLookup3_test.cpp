/*
 * Checks hashlittle against fixed results for empty and 30-byte input, two seeds and a shifted
 * buffer.
 */
#include "KxLookup3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(KxLookup3, PublishedCheckValuesAndAlignment) {
  EXPECT_EQ(hashlittle("", 0, 0), 0xdeadbeefu);
  // The seed is added to the same constant and the sum 0x1bd5b7dde is cut to 32 bits.
  EXPECT_EQ(hashlittle("", 0, 0xdeadbeef), 0xbd5b7ddeu);
  const char* text = "Four score and seven years ago";
  EXPECT_EQ(hashlittle(text, std::strlen(text), 0), 0x17770551u);
  EXPECT_EQ(hashlittle(text, std::strlen(text), 1), 0xcd628161u);
  // The same bytes at another alignment hash the same.
  char shifted[64];
  std::memcpy(shifted + 3, text, std::strlen(text));
  EXPECT_EQ(hashlittle(shifted + 3, std::strlen(text), 0), 0x17770551u);
}

}  // namespace
