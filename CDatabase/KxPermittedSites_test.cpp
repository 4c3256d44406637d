/*
 * Checks the permitted-site lookups against a database file written on the spot, and once against
 * names added directly. The fixture owns one KxPermittedSites, which Load rebuilds from a chosen
 * mix of sections and TearDown releases before the engine's own teardown. Host and Address query
 * that same object, so their answers reflect the latest Load.
 */
#include "KxPermittedSites.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "KxCEIPAddress.h"
#include "KxMasterDbBuilder.h"
#include "KxPermittedSitesSection.h"
#include "KxTestAddresses.h"
#include "KxTestDatabaseHandle.h"
#include "KxTestEngine.h"
#include "KxUtilities.h"

namespace {

using kxurldbtest::Ip;
using kxurldbtest::Ip6Bytes;
using kxurldbtest::TestDatabaseHandle;

class PermittedSitesTest : public kxurldbtest::EngineTest {
 protected:
  void TearDown() override {
    KxPermittedSitesDestroy(&m_sites);
    kxurldbtest::EngineTest::TearDown();
  }
  // Writes the file, opens it and returns the load's result. Destroy comes before Init so that a
  // second Load in one test frees the earlier trees instead of dropping them; on the first call
  // m_sites is still value-initialized, with both roots null.
  KX_ERROR_CODE Load(bool v4, bool v6, bool names) {
    kxdbgen::KxMasterDbBuilder b;
    b.SetInfo({7, 6, 2026, 12, 13});
    if (v4) b.AddSection(274, kxdbgen::EncodePermittedIpv4Section({0x01020304, 0x0A000001}));
    if (v6) b.AddSection(310, kxdbgen::EncodePermittedIpv6Section({Ip6Bytes("2001:db8::7")}));
    if (names) b.AddSection(279, kxdbgen::EncodePermittedHostnameSection({"Shop.example", "", "ok.test"}));
    b.Write("db", false);
    TestDatabaseHandle h("db");
    EXPECT_TRUE(h.Ok());
    KxPermittedSitesDestroy(&m_sites);
    KxPermittedSitesInit(&m_sites);
    return KxPermittedSitesLoad(&m_sites, h.Handle());
  }
  bool Host(const char* name) const { return KxPermittedSitesHostnameMatch(&m_sites, name, uint32_t(std::strlen(name))); }
  bool Address(const char* text) const {
    KxCEIPAddress a = Ip(text);
    return KxPermittedSitesIPaddressMatch(&m_sites, &a);
  }
  KxPermittedSites m_sites{};
};

TEST_F(PermittedSitesTest, SectionsAndMatching) {
  ASSERT_EQ(0, Load(true, true, true));
  EXPECT_TRUE(Address("1.2.3.4"));
  EXPECT_TRUE(Address("10.0.0.1"));
  // This is the first address with its bytes reversed; it would match if the load stored
  // 0x01020304 in the other byte order.
  EXPECT_FALSE(Address("4.3.2.1"));
  EXPECT_TRUE(Address("2001:db8::7"));
  EXPECT_FALSE(Address("2001:db8::8"));
  // Byte-exact names: no case folding, no prefix match; the empty entry was skipped.
  EXPECT_TRUE(Host("Shop.example"));
  EXPECT_FALSE(Host("shop.example"));
  EXPECT_FALSE(Host("Shop.example.org"));
  EXPECT_FALSE(Host("Shop"));
  EXPECT_TRUE(Host("ok.test"));
  EXPECT_EQ(0, KxPermittedSitesHostnameMatch(&m_sites, "ok.test", 0));

  // Without 310 the other two still load.
  ASSERT_EQ(0, Load(true, false, true));
  EXPECT_TRUE(Address("1.2.3.4"));
  EXPECT_TRUE(Host("ok.test"));
  EXPECT_FALSE(Address("2001:db8::7"));

  // Without 274 nothing loads, whatever else is there.
  EXPECT_EQ(KX_ERROR_PERMITTED_SITE_HEADER_NOT_FOUND, Load(false, true, true));
  EXPECT_EQ(nullptr, m_sites.m_ipRoot);
  EXPECT_EQ(nullptr, m_sites.m_hostnameRoot);
}

TEST_F(PermittedSitesTest, NamesSharingAKeyAreBothFound) {
  const std::string a = "ac-pq", b = "qak0a";  // equal string hashes
  ASSERT_EQ(KxStringHash(a.data(), 5), KxStringHash(b.data(), 5));
  KxPermittedSitesInit(&m_sites);
  // An unrelated name takes the root first, so the colliding pair is added to a tree that already
  // has a node.
  ASSERT_EQ(0, KxPermittedSitesAddHostname(&m_sites, "zzz", 3));
  ASSERT_EQ(0, KxPermittedSitesAddHostname(&m_sites, a.data(), 5));
  ASSERT_EQ(0, KxPermittedSitesAddHostname(&m_sites, b.data(), 5));
  EXPECT_TRUE(KxPermittedSitesHostnameMatch(&m_sites, a.data(), 5));
  EXPECT_TRUE(KxPermittedSitesHostnameMatch(&m_sites, b.data(), 5));
  // The length decides, not the text: one character with length 0 is refused.
  EXPECT_EQ(KX_ERROR_INVALID_PARAMETER, KxPermittedSitesAddHostname(&m_sites, "x", 0));
}

}  // namespace
