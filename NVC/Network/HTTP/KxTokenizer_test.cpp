#include "KxTokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Tokens = std::vector<std::string>;

Tokens Split(const std::string& text, char sep, bool decode) {
  // A list used before: its strings are written over, those left over go.
  Tokens t{"stale", "a stale token longer than any here", "s"};
  KxTokenizer::Tokenize(text.begin(), text.end(), sep, t, decode);
  return t;
}

TEST(KxTokenizerTest, Splits) {
  struct {
    const char* text;
    bool decode;
    Tokens tokens;
  } cases[] = {
      {"", false, {}},
      {"&", false, {"", ""}},
      {"a&&b&", false, {"a", "", "b", ""}},
      {"a+b%41", false, {"a+b%41"}},
      {"a+b%41&%4a%4", true, {"a+bA", "J\x04"}},
      {"x%4gy", true, {"x\x04y"}},  // digits read up to the first other character
      {"x%00y&z", true, {"x", "z"}},  // a NUL ends the token
      {"x%zzy", true, {"x"}},
      {"x%", true, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Split(c.text, '&', c.decode), c.tokens);
  }
  const std::string constant = "p=q";
  Tokens t;
  KxTokenizer::Tokenize(constant.cbegin(), constant.cend(), '=', t, false);
  EXPECT_EQ(t, (Tokens{"p", "q"}));
}

}  // namespace
