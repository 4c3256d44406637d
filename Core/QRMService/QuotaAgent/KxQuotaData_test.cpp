/*
 * Checks the quota tables, lookups, counters and printed text with no broker involved. Entries are
 * put in directly through SetData, which is allowed here because each object is used by one thread
 * only. KxQuotaData_Test takes the place of the plain class where a test has to set the default
 * time or the key, whose setters are protected.
 */
#include "KxQuotaData.h"

#include <gtest/gtest.h>

#include <sstream>

#include "KxQuotaData_Test.h"
#include "ResetPlatform.h"

namespace {

// Shortens the calls below; Range is a static method, so this is an ordinary function pointer and
// needs no object.
constexpr auto Range = &KxQuotaData_Test::Range;

class QuotaDataTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
};

TEST_F(QuotaDataTest, FreshObjectConfiguresNothing) {
  KxQuotaData data(nullptr);
  // Both start at 0, which no lookup below should return, so the checks prove that the lookup
  // wrote them.
  std::uint32_t key = 0;
  short minutes = 0;
  data.getConfigQuotaTime(KxUser(L"LDAP://dc=x/cn=u"), key, minutes);
  EXPECT_EQ(minutes, -1);
  EXPECT_EQ(key, 1u);
  data.getConfigQuotaTime(KxWString(L"ldap://dc=x/cn=g"), key, minutes);
  EXPECT_EQ(minutes, -1);
  data.getConfigQuotaTime(KxDirectoryPath(L"LDAP://dc=x"), key, minutes);
  EXPECT_EQ(minutes, -1);
  data.getConfigQuotaTime(KxInetAddress("10.0.0.1"), key, minutes);
  EXPECT_EQ(minutes, -1);
  EXPECT_EQ(key, 1u);
  EXPECT_EQ(data.getConfigIntervalTime(), 10);
  EXPECT_EQ(data.getConfigDefaultTime(), 60);
  // The key is never 0, so a caller that has not looked yet is told to do so.
  EXPECT_TRUE(data.configDataHasChanged(0));
  EXPECT_FALSE(data.configDataHasChanged(1));
}

TEST_F(QuotaDataTest, DirectoryKeysCompareTheLowerCasePath) {
  KxQuotaData data(nullptr);
  data.SetData(KxUser(L"LDAP://dc=corp,dc=com/cn=Ann"), 30);
  data.SetData(KxUser(L"LDAP://dc=corp,dc=com/cn=Ann"), 90);  // the first value stays
  data.SetData(KxUser(L"LDAP://dc=corp,dc=com/cn=Zero"), 0);
  data.SetData(KxWString(L"ldap://dc=corp,dc=com/cn=staff"), 45);
  data.SetData(KxDirectoryPath(L"LDAP://dc=corp,dc=com"), 20);
  std::uint32_t key;
  short minutes;
  const struct {
    const wchar_t* user;
    short expected;
  } users[] = {
      {L"LDAP://dc=corp,dc=com/cn=Ann", 30},
      {L"ldap://DC=CORP,dc=com/CN=ANN", 30},
      {L"LDAP://server1 dc=corp,dc=com/cn=ann", 30},
      {L"LDAP://dc=corp,dc=com/cn=Zero", 0},
      {L"LDAP://dc=corp,dc=com/cn=Bob", -1},
  };
  for (const auto& u : users) {
    data.getConfigQuotaTime(KxUser(u.user), key, minutes);
    EXPECT_EQ(minutes, u.expected);
  }
  data.getConfigQuotaTime(KxWString(L"ldap://dc=corp,dc=com/cn=staff"), key, minutes);
  EXPECT_EQ(minutes, 45);
  data.getConfigQuotaTime(KxWString(L"LDAP://dc=corp,dc=com/cn=staff"), key, minutes);
  EXPECT_EQ(minutes, -1);  // groups are asked by their lower-case path
  data.getConfigQuotaTime(KxDirectoryPath(L"LDAP://DC=Corp,dc=com"), key, minutes);
  EXPECT_EQ(minutes, 20);
}

TEST_F(QuotaDataTest, DefaultTimeOfZeroMeansNone) {
  KxQuotaData_Test data(nullptr);
  std::uint32_t version = 0;
  EXPECT_EQ(data.getConfigDefaultTime(version), 60);
  EXPECT_EQ(version, 1u);
  // Stores 0 and moves the version from 1 to 2; the getter then reports the 0 as -1.
  data.SetDefaultTime(0);
  EXPECT_EQ(data.getConfigDefaultTime(), -1);
  EXPECT_EQ(data.getConfigDefaultTime(version), -1);
  EXPECT_EQ(version, 2u);
  EXPECT_TRUE(data.DefaultTimeHasChanged(1));
  // The highest key, so that the next step overflows to 0 and has to be stored as 1.
  data.SetCurrentConfigKey(0xFFFFFFFF);
  data.incrementCurrentConfigKey();
  EXPECT_EQ(data.getCurrentConfigKey(), 1u);  // never 0
}

TEST_F(QuotaDataTest, AddressLookupTakesTheFirstEntryHoldingIt) {
  KxQuotaData data(nullptr);
  // The single address goes in before the range that holds it, since SetData keeps this order and
  // the first match answers 30 and not 120.
  data.SetData(Range("10.0.0.5", "10.0.0.5", 30));
  data.SetData(Range("10.0.0.0", "10.0.0.255", 120));
  data.SetData(Range("10.1.0.9", "10.1.0.1", 50));  // first above last: matches nothing
  const struct {
    KxInetAddress address;
    short expected;
  } cases[] = {
      {KxInetAddress("10.0.0.5"), 30},
      {KxInetAddress("10.0.0.6"), 120},
      {KxInetAddress("10.0.0.255"), 120},
      {KxInetAddress("10.0.0.255", 8080), -1},  // the port is above the upper bound's 0
      {KxInetAddress("10.1.0.5"), -1},
      {KxInetAddress("192.168.1.1"), -1},
  };
  for (const auto& c : cases) {
    std::uint32_t key = 0;
    short minutes = 0;
    data.getConfigQuotaTime(c.address, key, minutes);
    EXPECT_EQ(minutes, c.expected) << c.address;
    EXPECT_EQ(key, 1u);
  }
}

TEST_F(QuotaDataTest, PrintDataText) {
  KxQuotaData data(nullptr);
  // One entry per map at most, because an unordered map gives no fixed order to compare with.
  data.SetData(KxUser(L"LDAP://dc=x/cn=u"), 30);
  data.SetData(Range("10.0.0.1", "10.0.0.9", 15));
  std::ostringstream os;
  data.PrintData(os);
  EXPECT_EQ(os.str(),
            "intervalTime: 10\ndefaultTime: 60\n\n1\n"
            "Users:\n  numConfigured1\n    User: LDAP://dc=x/cn=u Quota time: 30\n\n"
            "Groups:\n  numConfigured0\n\n"
            "Domains:\n  numConfigured0\n\n"
            "wkstaNetWorks:\n  numConfigured1\n    From: 10.0.0.1 to 10.0.0.9 Quota time: 15\n\n");
  std::ostringstream self;
  // At eNone the tables are left out, and the heading and the closing blank line remain.
  data.PrintSelf(self, KxPrintSelf::eNone);
  EXPECT_EQ(self.str(), "  Quota\r\n\r\n");
}

}  // namespace
