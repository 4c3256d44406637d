/*
 * Checks the case-blind server ordering, the attribute names for each directory type before and
 * after a custom name is set, and that the enclosing directory service settings expose and print
 * the LDAP part. Each test builds its own objects, so their order does not matter.
 */
#include "KxLdapConfig.h"

#include <gtest/gtest.h>

#include <sstream>

#include "KxDirectoryServiceConfig.h"

namespace {

TEST(KxLdapConfigTest, ServerNamesCompareWithoutCase) {
  KxLdapConfig::DirSvrComp less;
  // False in both directions is how a strict ordering says that two names are equal.
  EXPECT_FALSE(less("LDAP.example", "ldap.EXAMPLE"));
  EXPECT_FALSE(less("ldap.EXAMPLE", "LDAP.example"));
  EXPECT_TRUE(less("ldap", "LDAP.example"));  // a prefix first
  EXPECT_TRUE(less("A", "b"));
  EXPECT_TRUE(less("a", "B"));
  KxLdapConfig::serverMap_t servers;
  servers.emplace("Host", KxLdapServerConfig{"Host", 389, "", "", ""});
  // The map sees "HOST" as the existing key "Host", so emplace inserts nothing and reports false.
  EXPECT_FALSE(servers.emplace("HOST", KxLdapServerConfig()).second);
}

TEST(KxLdapConfigTest, DefaultNamesPerTypeAndCustomNames) {
  struct Case {
    unsigned short type;
    const char* email;
    const char* guid;
    const char* userId;
    const char* memberOf;
    const char* member;
  };
  // The last row covers a type without a rule: its names are empty, except member-of, which falls
  // back to "cn".
  const Case cases[] = {
      {KxLdapConfig::LDAP_ADS_TYPE, "mail", "objectGUID", "sAMAccountName", "memberOf", "member"},
      {KxLdapConfig::LDAP_NDS_TYPE, "mail", "GUID", "uid", "groupMembership", "member"},
      {KxLdapConfig::LDAP_SUN_TYPE, "mail", "nsUniqueId", "uid", "isMemberOf", "uniqueMember"},
      {KxLdapConfig::LDAP_NO_VALID_TYPE, "", "", "", "cn", ""},
  };
  for (const Case& c : cases) {
    KxLdapConfig config;
    config.setType(c.type);
    EXPECT_EQ(c.email, config.getEmailAddressAttr());
    EXPECT_EQ(c.guid, config.getObjectGUIDAttr());
    EXPECT_EQ(c.userId, config.getUserIDAttr());
    EXPECT_EQ(c.memberOf, config.getMemberOfAttr());
    EXPECT_EQ(c.member, config.getMemberAttr());
    EXPECT_FALSE(config.isCustomAttributes());
  }
  KxLdapConfig config;
  config.setType(KxLdapConfig::LDAP_ADS_TYPE);
  // setType has already marked the settings as changed; clearing that lets the isChanged check
  // below prove that the custom setters mark them too.
  config.clearChanged();
  config.setEmailAddressAttr("Email");
  config.setMemberAttr("custom");
  EXPECT_TRUE(config.isChanged());
  EXPECT_EQ("Email", config.getEmailAddressAttr());
  EXPECT_EQ("", config.getObjectGUIDAttr());  // custom names: all of them
  EXPECT_EQ("member", config.getMemberAttr());  // always the type's
  EXPECT_EQ("cn", config.getUserDNAttr());
}

TEST(KxLdapConfigTest, DirectoryServiceConfigHoldsBothSettings) {
  KxDirectoryServiceConfig ds;
  // ASSERT ends the test here on null, before the pointer is dereferenced.
  ASSERT_NE(nullptr, ds.getLdapConfig());
  ds.getLdapConfig()->setType(KxLdapConfig::LDAP_SUN_TYPE);
  ds.getAuthConfig().setDefaultService(L"WinNT");
  EXPECT_EQ(L"WinNT", ds.getAuthConfig().getDefaultService());
  std::ostringstream out;
  ds.PrintSelf(out, KxPrintSelf::eGeneral);
  // The 0 is the value of LDAP_SUN_TYPE set above.
  EXPECT_NE(std::string::npos, out.str().find("Directory type: 0"));
}

}  // namespace
