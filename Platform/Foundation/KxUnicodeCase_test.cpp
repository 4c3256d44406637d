/*
 * Checks lower-casing of single code points outside ASCII, and that the case-insensitive
 * comparison of KxWString handles them too.
 */
#include "KxUnicodeCase.h"

#include <gtest/gtest.h>

#include "KxWString.h"

namespace {

TEST(KxUnicodeCase, LowerCasesBeyondAscii) {
  EXPECT_EQ(bt_towlower_32(L'A'), static_cast<wint_t>(L'a'));
  EXPECT_EQ(bt_towlower_32(0x00C4), 0x00E4u);  // Ä -> ä
  EXPECT_EQ(bt_towlower_32(0x0416), 0x0436u);  // Ж -> ж
  EXPECT_EQ(bt_towlower_32(0x4E2D), 0x4E2Du);  // no case: unchanged
}

TEST(KxUnicodeCase, WideCompareIgnoresCaseBeyondAscii) {
  EXPECT_EQ(KxWString(L"J\u00D6RG").CompareToNonCaseSensitive(KxWString(L"j\u00F6rg")), 0);
  EXPECT_LT(KxWString(L"abc").CompareToNonCaseSensitive(KxWString(L"ABD")), 0);
  // The first three letters match when case is ignored, so the longer string compares greater.
  EXPECT_GT(KxWString(L"abcd").CompareToNonCaseSensitive(KxWString(L"ABC")), 0);
}

}  // namespace
