/*
 * Checks that password records are salted, match only the right password, and are refused when
 * malformed.
 */
#include <gtest/gtest.h>
#include "ClearPassword.h"

#include "PasswordHash.h"

using kstr::Password;
using kstr::PolicyBroker::PolicyDB::PasswordHash;

TEST(PasswordHash, SaltedAndVerifiable) {
  std::string a = PasswordHash::Make(kstr::MakePassword("secret"), 1000);
  std::string b = PasswordHash::Make(kstr::MakePassword("secret"), 1000);
  EXPECT_NE(a, b);  // fresh salt each time
  EXPECT_EQ(std::string::npos, a.find("secret"));
  EXPECT_TRUE(PasswordHash::Verify(kstr::MakePassword("secret"), a));
  EXPECT_FALSE(PasswordHash::Verify(kstr::MakePassword("Secret"), a));
  EXPECT_FALSE(PasswordHash::Verify(kstr::MakePassword(""), a));
}

TEST(PasswordHash, MalformedStoredFormsNeverMatch) {
  // Different checks refuse these: "secret" has no separators, "zz" is not hex, "md5" is another
  // scheme, 0 is below the allowed count, and 99999999999 has eleven digits where eight are
  // allowed.
  for (const char* s : {"", "secret", "pbkdf2-sha256$1000$zz$00", "md5$1$00$00", "pbkdf2-sha256$0$00$00",
                        "pbkdf2-sha256$99999999999$00$00"}) {
    EXPECT_FALSE(PasswordHash::Verify(kstr::MakePassword("secret"), s)) << s;
  }
}
