/*
 * Checks by table which bytes EscapeControlBytes rewrites and which it leaves.
 */
#include "EscapeControlBytes.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeControlBytes, EscapesControlBytesOnly) {
  using namespace std::string_literals;
  struct Case {
    // Strings, not char pointers, so the input with an embedded NUL keeps all three bytes.
    std::string in, out;
  } cases[] = {
      {"http://a.example/x?q=1", "http://a.example/x?q=1"},
      {"a\r\nLOAD", "a%0D%0ALOAD"},
      {"a\0b"s, "a%00b"},
      {"\t", "%09"},
      {"\x1F\x7F", "%1F%7F"},
      {"caf\xC3\xA9 \x80\xFF", "caf\xC3\xA9 \x80\xFF"},
      {"%0D stays", "%0D stays"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControlBytes(c.in), c.out) << c.in;
}

}  // namespace
