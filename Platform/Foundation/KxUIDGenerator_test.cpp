/*
 * Checks the text form of generated ids and that a thousand of them are all different.
 */
#include "KxUIDGenerator.h"

#include <gtest/gtest.h>

#include <set>

namespace {

bool WellFormed(const KxWString& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const wchar_t c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != L'-') return false;
    } else if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) {
      return false;
    }
  }
  // Position 14 is the high digit of byte 6 and position 19 that of byte 8, whose top bits 10
  // allow only 8, 9, a or b.
  return id[14] == L'4' && (id[19] == L'8' || id[19] == L'9' || id[19] == L'a' || id[19] == L'b');
}

TEST(KxUIDGenerator, DistinctWellFormedVersion4Ids) {
  std::set<KxWString> seen;
  for (int i = 0; i < 1000; ++i) {
    const KxWString id = KxUIDGenerator::CreateUID();
    ASSERT_TRUE(WellFormed(id)) << i;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
