#include "KxUrl.h"

#include <gtest/gtest.h>

#include <iterator>

#include "KxDnsCache.h"
#include "KxNetworkException.h"

class KxUrlTestPeer {
 public:
  static bool Ipv6Host(const KxUrl& u) { return u.m_ipv6_hostname; }
  static bool PortSegment(const KxUrl& u) { return u.m_port_segment; }
  static const std::string& PortString(const KxUrl& u) { return u.m_portString; }
};

namespace {

struct UrlCase {
  const char* text;
  const char *scheme, *user, *password, *host;
  int port;
  const char *file, *ext, *anchor;
};

TEST(KxUrlTest, ParsesSegments) {
  const UrlCase cases[] = {
      {"http://User:Pw@LocalHost:8080/a/./b/../c.HTML?x=1#top", "http", "User", "Pw", "localhost", 8080,
       "a/c.HTML?x=1", "html", "top"},
      {"http://user@host/x", "http", "user", "", "host", -1, "x", "", ""},
      {"http://user:@host/x", "http", "user", "", "host", -1, "x", "", ""},
      {"http://@host/x", "http", "", "", "host", -1, "x", "", ""},
      {"  HTTP://host/", "http", "", "", "host", -1, "", "", ""},
      {"host/page?u=http://other/", "http", "", "", "host", -1, "page?u=http://other/", "", ""},
      {"http://[2001:db8::1]:443/", "http", "", "", "2001:db8::1", 443, "", "", ""},
      {"http://[::1]", "http", "", "", "::1", -1, "", "", ""},
      {"http://host:/", "http", "", "", "host", -1, "", "", ""},
      {"http://host:80./", "http", "", "", "host", 80, "", "", ""},
      {"http://host.../", "http", "", "", "host", -1, "", "", ""},
      {"http://.../", "http", "", "", ".", -1, "", "", ""},
      {"http://h/a//b/", "http", "", "", "h", -1, "a/b/", "", ""},
      {"http://h//", "http", "", "", "h", -1, "", "", ""},
      {"http://h/../../x", "http", "", "", "h", -1, "../../x", "", ""},
      {"http://h/a/../../b", "http", "", "", "h", -1, "../b", "", ""},
      {"http://h/a/b/..", "http", "", "", "h", -1, "a", "", ""},
      {"http://h//a/./../..//b/../../c/?q=/../x", "http", "", "", "h", -1, "../../c/?q=/../x", "", ""},
      {"http://h/a/../../..", "http", "", "", "h", -1, "../..", "", ""},
      {"http://h/./..?/.", "http", "", "", "h", -1, "..?/.", "", ""},
      {"http://h/.../a/.x/..y/", "http", "", "", "h", -1, ".../a/.x/..y/", "", ""},
      {"http://h/file.tar.gz", "http", "", "", "h", -1, "file.tar.gz", "gz", ""},
      {"http://h/dir.d/file", "http", "", "", "h", -1, "dir.d/file", "", ""},
      {"http://h/file.", "http", "", "", "h", -1, "file.", "", ""},
      {"http://h/p#", "http", "", "", "h", -1, "p#", "", ""},
      {"http://h#x/p", "http", "", "", "h#x", -1, "p", "", ""},  // '#' before the path stays in the host
      {"http://H%41st/%7Euser/a+b", "http", "", "", "hast", -1, "~user/a b", "", ""},
      {"http://h%00x/y", "http", "", "", "h", -1, "", "", ""},  // a decoded NUL ends the text
      {"HTTPS://h/", "https", "", "", "h", -1, "", "", ""},
  };
  auto check = [](const KxUrl& u, const UrlCase& c) {
    EXPECT_EQ(u.getEscapedUrl(), c.text);
    EXPECT_EQ(u.getProtocol(), c.scheme);
    EXPECT_EQ(u.getUserInfo(), c.user);
    EXPECT_EQ(u.getPassWord(), c.password);
    EXPECT_EQ(u.getHostname(), c.host);
    EXPECT_EQ(u.getPort(), c.port);
    EXPECT_EQ(u.getFilename(), c.file);
    EXPECT_EQ(u.getExtension(), c.ext);
    EXPECT_EQ(u.getAnchor(), c.anchor);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    check(KxUrl{std::string(c.text)}, c);
  }
  // One object reused, as a request handler does: nothing of the URL before
  // (longer, with user, port, anchor or extension) shows in the next one.
  KxUrl reused(std::string("http://longuser:longpassword@a.much.longer.host.example:8443/dir/deeper/file.EXT?q=1#anchor"));
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const UrlCase& c = cases[pass == 0 ? i : std::size(cases) - 1 - i];
      SCOPED_TRACE(c.text);
      reused.setUrl(c.text);
      check(reused, c);
    }
  }
  // A URL set from one of its own texts.
  KxUrl self(std::string("http://h/%41b+c"));
  self.setUrl(self.getUnescapedUrl());
  EXPECT_EQ(self.getEscapedUrl(), "http://h/Ab c");
  EXPECT_EQ(self.getFilename(), "Ab c");
  self.setUrl(self.getEscapedUrl());
  EXPECT_EQ(self.getUnescapedUrl(), "http://h/Ab c");
  KxUrl v6(std::string("http://[2001:db8::1]:443/"));
  EXPECT_TRUE(KxUrlTestPeer::Ipv6Host(v6));
  KxUrl emptyPort(std::string("http://host:/"));
  EXPECT_TRUE(KxUrlTestPeer::PortSegment(emptyPort));
  EXPECT_EQ(KxUrlTestPeer::PortString(emptyPort), "");
  EXPECT_EQ(KxUrl(std::string("host/page?u=http://other/")).getUnescapedUrl(), "http://host/page?u=http://other/");
}

TEST(KxUrlTest, TextsWithoutUsableScheme) {
  for (const char* text : {"intranet/page", "://host/x", ""}) {
    SCOPED_TRACE(text);
    KxUrl u{std::string(text)};
    EXPECT_EQ(u.getEscapedUrl(), text);
    EXPECT_EQ(u.getUnescapedUrl(), text);
    EXPECT_EQ(u.getHostname(), "");
    EXPECT_EQ(u.getFilename(), "");
    EXPECT_EQ(u.getProtocol(), "");
    EXPECT_EQ(u.getServiceType(), KxUrl::KX_SERVICE_OTHER);
  }
}

TEST(KxUrlTest, ServiceTypesAndDefaultPorts) {
  EXPECT_EQ(KxUrl(std::string("HTTPS://h/")).getServiceType(), KxUrl::KX_SERVICE_HTTPS);
  EXPECT_EQ(KxUrl(std::string("news://h/")).getServiceType(), KxUrl::KX_SERVICE_NNTP);
  EXPECT_EQ(KxUrl(std::string("realaudio://h/")).getServiceType(), KxUrl::KX_SERVICE_RA);
  EXPECT_EQ(KxUrl::getDefaultPort("HTTP"), KxUrl::KX_PORT_UNKNOWN);
  EXPECT_EQ(KxUrl::getDefaultPort("https"), 443);
  EXPECT_EQ(KxUrl::getDefaultPort(static_cast<unsigned short>(KxUrl::KX_SERVICE_HTTPS)), 443);
  EXPECT_EQ(KxUrl::getDefaultPort(static_cast<unsigned short>(KxUrl::KX_SERVICE_IRC)), 6667);
  EXPECT_EQ(KxUrl::getDefaultPort(static_cast<unsigned short>(3)), -1);
}

TEST(KxUrlTest, NormalizeHostname) {
  struct {
    const char *text, *host, *unescaped;
  } cases[] = {
      {"http://0x7f.1/p", "127.0.0.1", "http://127.0.0.1/p"},
      {"http://3232235777/", "192.168.1.1", "http://192.168.1.1"},
      {"http://u:p@010.1:81/a#b", "8.0.0.1", "http://u:p@8.0.0.1:81/a#b"},
      {"http://[2001:DB8:0::1]/x", "2001:db8::1", "http://[2001:db8::1]/x"},
      {"http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1/"},  // only the address changes
      {"http://name/", "name", "http://name/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KxUrl u{std::string(c.text)};
    u.normalizeHostname();
    EXPECT_EQ(u.getHostname(), c.host);
    EXPECT_EQ(u.getUnescapedUrl(), c.unescaped);
    EXPECT_EQ(u.getEscapedUrl(), c.text);
  }
  KxUrl u(std::string("http://127.0.0.1/"));
  u.normalizeHostname();
  EXPECT_EQ(u.getIpAddressReference().ToString(), "127.0.0.1");
}

TEST(KxUrlTest, EscapeAndUnescapeAppend) {
  std::string out = ">";
  EXPECT_EQ(KxUrl::escapeString("a b-c", out), ">a%20b%2Dc");
  out.clear();
  EXPECT_EQ(KxUrl::escapeString(std::string("\n.\xff~_", 5), out), "%0A%2E%FF%7E%5F");
  out = ">";
  EXPECT_EQ(KxUrl::unescapeString("a+b%41%4g%", out), ">a bA%4g%");
  out.clear();
  EXPECT_EQ(KxUrl::unescapeString("%2541%4", out), "%41%4");
  std::string round;
  std::string escaped;
  const std::string binary("\x00\x01 z\x80", 5);
  KxUrl::escapeString(binary, escaped);
  EXPECT_EQ(KxUrl::unescapeString(escaped, round), binary);
}

TEST(KxUrlTest, SetHostname) {
  struct {
    const char *text, *result;
  } cases[] = {
      {"http://1.2.3.4/p?q", "http://name/p?q"},
      {"http://u@2130706433:81/p", "http://u@name:81/p"},
      {"http://old", "http://name"},
      {"http://[::1]:80/x", "http://name:80/x"},
      {"old/p?u=http://x/", "name/p?u=http://x/"},  // no scheme of its own
      {"http://%6Fld/a%20b", "http://name/a b"},     // escapes before the host: decoded text is used
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KxUrl u{std::string(c.text)};
    u.setHostname("name");
    EXPECT_EQ(u.getHostname(), "name");
    EXPECT_EQ(u.getEscapedUrl(), c.result);
  }
  KxUrl kept(std::string("http://1.2.3.4/a%2541"));
  kept.setHostname("name");
  EXPECT_EQ(kept.getEscapedUrl(), "http://name/a%2541");
  EXPECT_EQ(kept.getFilename(), "a%41");
}

TEST(KxUrlTest, Resolution) {
  KxDnsCache cache(10, 900);
  cache.SetYourself();

  KxUrl numeric(std::string("http://10.1.2.3/"));
  EXPECT_EQ(numeric.getIpAddress(), 0x0a010203u);

  KxUrl v6(std::string("http://[::1]/"));
  KxInetAddress a;
  v6.getIpAddress(a);
  EXPECT_EQ(a.ToString(), "::1");
  EXPECT_THROW(v6.getIpAddress(), KxNetworkException);
  unsigned int untouched = 7;
  v6.getIpAddress(untouched);
  EXPECT_EQ(untouched, 7u);

  KxUrl mapped(std::string("http://[::ffff:10.0.0.1]/"));
  std::string text;
  EXPECT_EQ(mapped.getIPv4Address(text), "10.0.0.1");

  KxUrl::enableDnsLookup(false);
  KxUrl local(std::string("http://localhost/"));
  local.getIpAddress(a);
  EXPECT_TRUE(a.IsAnyAddress());
  EXPECT_EQ(local.getIPv4Address(text), "127.0.0.1");  // resolves regardless
  EXPECT_EQ(local.getIpAddressReference().ToString(), "127.0.0.1");
  KxUrl::enableDnsLookup(true);

  KxUrl dead(std::string("http://nothing.invalid/"));
  dead.getIpAddress(a);
  EXPECT_TRUE(a.IsAnyAddress());
  EXPECT_EQ(dead.getIPv4Address(text), "0.0.0.0");

  KxUrl fixed(std::string("http://localhost/"));
  fixed.setIpAddress(0x0a000001u);
  EXPECT_EQ(fixed.getIpAddress(), 0x0a000001u);  // already resolved: not asked again
}

}  // namespace
