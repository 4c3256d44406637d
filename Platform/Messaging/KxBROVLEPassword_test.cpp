/*
 * Checks the password class from outside through its stored form: a plain text is enciphered, the
 * form is inspected or given to a second object, and Decrypt must bring the text back. The second
 * test also changes the key, which the whole process shares, so it has to put the key back before
 * it goes on.
 */
#include "KxBROVLEPassword.h"

#include <gtest/gtest.h>

#include "KxException.h"

namespace {

TEST(KxBROVLEPasswordTest, StoredFormIsDeterministicUpperHexOfWholeBlocks) {
  struct Case {
    const wchar_t* plain;
    size_t hexLength;
  };
  // The length follows the UTF-8 bytes, not the characters: "123456789" is 9 bytes, padded to 16,
  // so 32 hex digits; the last text has 5 characters but 1+2+1+1+3 = 8 bytes, one block.
  const Case cases[] = {{L"", 0}, {L"a", 16}, {L"12345678", 16}, {L"123456789", 32}, {L"p\u00e4ss\u20ac", 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.plain)));
    KxBROVLEPassword p(c.plain, false);
    const KxWString& stored = p.GetEncryptedPassword();
    EXPECT_EQ(stored.size(), c.hexLength);
    for (wchar_t ch : stored) EXPECT_TRUE((ch >= L'0' && ch <= L'9') || (ch >= L'A' && ch <= L'F'));
    EXPECT_EQ(KxBROVLEPassword(c.plain, false).GetEncryptedPassword(), stored);  // same each time
    EXPECT_EQ(KxBROVLEPassword(stored, true).Decrypt(), KxWString(c.plain));
  }
}

TEST(KxBROVLEPasswordTest, KeyIsASettingAndBadStoredFormsAreRefused) {
  KxWString stored = KxBROVLEPassword(L"secret", false).GetEncryptedPassword();
  KxBROVLEPassword::SetKey("another key");
  EXPECT_NE(KxBROVLEPassword(L"secret", false).GetEncryptedPassword(), stored);
  // A wrong key is not detected: Decrypt returns some other text instead of throwing.
  EXPECT_NE(KxBROVLEPassword(stored, true).Decrypt(), L"secret");
  KxBROVLEPassword::SetKey("");
  EXPECT_EQ(KxBROVLEPassword(stored, true).Decrypt(), L"secret");
  EXPECT_THROW(KxBROVLEPassword::SetKey("abc"), KxException);
  EXPECT_THROW(KxBROVLEPassword(L"ABC", true).Decrypt(), KxException);
  // Right length for one block, so only the digit check can refuse it.
  EXPECT_THROW(KxBROVLEPassword(L"ZZ00000000000000", true).Decrypt(), KxException);
  KxBROVLEPassword p;
  p.SetPassword(stored, true);
  EXPECT_EQ(p.Decrypt(), L"secret");
}

}  // namespace
