#include "Password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "SecureEraseMemory.h"

namespace {

// Records each erase and whether the range was all zeros at that moment.
struct EraseLog {
  struct Entry {
    std::size_t length;
    bool zero;
  };
  static std::vector<Entry>& Entries() {
    static std::vector<Entry> entries;
    return entries;
  }
  static void Observe(const void* address, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(address);
    Entries().push_back({length, std::all_of(p, p + length, [](unsigned char c) { return c == 0; })});
  }
};

class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EraseLog::Entries().clear();
    m_previous = kstr::test::SetSecureEraseObserver(&EraseLog::Observe);
  }
  void TearDown() override { kstr::test::SetSecureEraseObserver(m_previous); }

  static kstr::Password Make(const std::string& text) {
    kstr::Password p;
    for (char c : text) p.append(c);
    return p;
  }
  // The way the PKCS#12 code unmasks a password.
  static std::string Plain(const kstr::Password& p) {
    std::string out;
    const kstr::Password::Xor& x = p.GetXor();
    for (std::size_t i = 0; i < p.size(); ++i) out += x.Stamp(p[i], i);
    return out;
  }

  kstr::test::EraseObserver m_previous = nullptr;
};

TEST_F(PasswordTest, SecureEraseMemoryZeroesTheRange) {
  char buf[32];
  std::memset(buf, 'x', sizeof buf);
  kstr::SecureEraseMemory(buf + 4, 20);
  EXPECT_EQ(std::string(buf, 4), "xxxx");
  EXPECT_EQ(std::string(buf + 4, 20), std::string(20, '\0'));
  EXPECT_EQ(std::string(buf + 24, 8), "xxxxxxxx");
  ASSERT_EQ(EraseLog::Entries().size(), 1u);
  EXPECT_TRUE(EraseLog::Entries()[0].zero);
  kstr::SecureEraseMemory(nullptr, 10);  // nothing to do, no crash
}

TEST_F(PasswordTest, StampGivesBackThePlainTextWhichIsNotStored) {
  const std::string secret = "correct horse battery staple \xC3\xA9\x01\xFF";
  const kstr::Password p = Make(secret);
  ASSERT_EQ(p.size(), secret.size());
  EXPECT_EQ(Plain(p), secret);
  std::string stored;
  for (std::size_t i = 0; i < p.size(); ++i) stored += p[i];
  EXPECT_NE(stored, secret);  // odds of an all-zero pad over 32 bytes: 2^-256
  EXPECT_THROW(p.GetXor().Stamp('a', p.size()), std::out_of_range);
  EXPECT_THROW(p[p.size()], std::out_of_range);
  EXPECT_TRUE(kstr::Password().empty());
}

TEST_F(PasswordTest, CopiesCompareEqualUnderTheirOwnPad) {
  const kstr::Password a = Make("s3cret");
  kstr::Password b(a);
  EXPECT_EQ(Plain(b), "s3cret");
  EXPECT_TRUE(a == b);
  b.append('!');
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(Make("s3creT") != a);
  b = a;
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(kstr::Password() == kstr::Password());
}

TEST_F(PasswordTest, StorageWipedOnGrowthAndDestruction) {
  {
    kstr::Password p;
    for (int i = 0; i < 40; ++i) p.append('k');  // grows past its first block
    EXPECT_EQ(Plain(p), std::string(40, 'k'));
    EXPECT_GE(EraseLog::Entries().size(), 1u);  // the outgrown block
  }
  // Every block the password held was wiped before it was freed; the last
  // one covers text and pad of at least 40 characters each.
  const auto& entries = EraseLog::Entries();
  ASSERT_GE(entries.size(), 2u);
  for (const auto& e : entries) EXPECT_TRUE(e.zero);
  EXPECT_GE(entries.back().length, 80u);
}

}  // namespace
