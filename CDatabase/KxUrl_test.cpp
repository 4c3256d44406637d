#include "KxUrl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KxCompleteUrl.h"

namespace {

// Buffers with the room the normaliser's callers give.
struct UrlBuffers {
  char host[128] = {};
  char path[256] = {};
  char full[512] = {};
  KxUrl6 url{};

  UrlBuffers(const char* h, const char* p, const char* f) {
    std::strcpy(host, h);
    std::strcpy(path, p);
    std::strcpy(full, f);
    KxUrl6Init(&url, 0, nullptr, KX_HOST_BYTE_ORDER, KXDB_PROTOCOL_HTTP);
    url.pHostname = host;
    url.pFilename = path;
    url.pFullUrl = full;
    KxUrlInitInternal(&url);
  }
};

std::string AddressText(const KxCEIPAddress& a) {
  if (a.ipSize == 0) return "";
  char text[64];
  KxCEIPAddressToString(&a, text, sizeof text, 0);
  return text;
}

struct NormalizeCase {
  const char* host;
  const char* path;
  const char* full;
  const char* wantHost;
  const char* wantPath;
  const char* wantFull;
  const char* wantAddress;  // "" when cleared
};

TEST(KxUrlNormalize, Table) {
  const NormalizeCase cases[] = {
      {"Shop.Example:8080", "Dir/../Page.HTML?Q=1", "HTTP://Shop.Example:8080/Dir/../Page.HTML?Q=1", "shop.example",
       "page.html?q=1", "http://shop.example/page.html?q=1", ""},
      {"x", "", "http%3A//x", "x", "", "http://x", ""},
      {"h", "A%2Fb", "http://h/A%2Fb", "h", "a%2fb", "http://h/a/b", ""},
      {"0x0A000001", "", "http://0x0A000001", "10.0.0.1", "", "http://10.0.0.1", "10.0.0.1"},
      {"167772161", "", "", "10.0.0.1", "", "10.0.0.1", "10.0.0.1"},
      {"012.0.0.1", "", "", "10.0.0.1", "", "10.0.0.1", "10.0.0.1"},
      {"10.0.0.1", "", "", "10.0.0.1", "", "10.0.0.1", "10.0.0.1"},
      {"shop.example", "", "", "shop.example", "", "shop.example", ""},
      {"[::1]:443", "", "https://[::1]:443/", "[::1]", "", "https://[::1]", "::1"},
      {"[::1]", "", "", "[::1]", "", "[::1]", "::1"},
      {"shop.example:123456", "", "", "shop.example", "", "shop.example", ""},
      {"shop.example:1234567", "", "", "shop.example:1234567", "", "shop.example:1234567", ""},
      {"shop.example:", "", "", "shop.example", "", "shop.example", ""},
      {"shop.example.", "", "", "shop.example", "", "shop.example", ""},
      {"h", "/./a//b/../c/", "http://h/", "h", "a/c/", "http://h/a/c/", ""},
      {"h", "../x", "http://h/../x", "h", "../x", "http://h/../x", ""},
      {"h", "a/http://b", "http://h/a/http://b", "h", "a/http://b", "http://h/a/http://b", ""},
      {"h", "a/b/../../c", "http://h/", "h", "c", "http://h/c", ""},
      {"h", "a+b", "http://h/", "h", "a+b", "http://h/a b", ""},
      // An unrecognised scheme is dropped; an empty host leaves only the path.
      {"h", "x", "foo://h/x", "h", "x", "h/x", ""},
      {"", "x", "http://", "", "x", "http://x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " | " + c.path + " | " + c.full);
    UrlBuffers b(c.host, c.path, c.full);
    KxCEIPAddress address;
    std::memset(&address, 0xEE, sizeof address);
    ASSERT_EQ(KX_ERROR_SUCCESS, KxUrlInternalNormalize(&b.url, &address));
    EXPECT_STREQ(c.wantHost, b.host);
    EXPECT_EQ(std::strlen(c.wantHost), b.url.hostnameLen);
    EXPECT_STREQ(c.wantPath, b.path);
    EXPECT_EQ(std::strlen(c.wantPath), b.url.filenameLen);
    EXPECT_STREQ(c.wantFull, b.full);
    EXPECT_EQ(std::strlen(c.wantFull), b.url.fullurlLen);
    EXPECT_EQ(c.wantAddress, AddressText(address));
  }
}

TEST(KxUrlNormalize, NullArgumentsFail) {
  KxUrl6 url{};
  KxCEIPAddress address{};
  EXPECT_EQ(KX_ERROR_NULL_POINTER, KxUrlInternalNormalize(nullptr, &address));
  EXPECT_EQ(KX_ERROR_NULL_POINTER, KxUrlInternalNormalize(&url, nullptr));
  EXPECT_EQ(nullptr, KxUrl6Init(nullptr, 0, nullptr, 0, 2));
}

TEST(KxUrlShared, UnescapeAndPortAndProtocols) {
  const struct {
    const char* in;
    const char* out;
  } unescapes[] = {{"%4", "%4"}, {"ab%4", "ab%4"}, {"%2B", "+"}, {"a+b", "a b"}, {"%41%42c", "abc"}, {"%zz", "%zz"}};
  for (const auto& u : unescapes) {
    char text[32];
    std::strcpy(text, u.in);
    EXPECT_EQ(std::strlen(u.out), KxUrlInternalUnescape(text, std::strlen(text))) << u.in;
    EXPECT_STREQ(u.out, text);
  }
  // Only the prefix is unescaped; the rest still moves left.
  char prefix[] = "HTTP%3A//Up/%41";
  EXPECT_EQ(7u, KxUrlInternalUnescape(prefix, 9));
  EXPECT_STREQ("http://Up/%41", prefix);

  const struct {
    const char* in;
    const char* out;
  } ports[] = {{"h:80", "h"}, {":80", ""}, {"h:8/0", "h"}, {"h:", "h:"}, {"h:8a", "h:8a"}, {"h1234567", "h1234567"}};
  for (const auto& p : ports) {
    char text[32];
    std::strcpy(text, p.in);
    EXPECT_EQ(std::strlen(p.out), KxUrlInternalStripPortNumber(text, std::strlen(text))) << p.in;
    EXPECT_STREQ(p.out, text);
  }

  EXPECT_EQ(KXDB_PROTOCOL_HTTPS, KxUrlDetectUrlProtocol("HTTPS://x"));
  EXPECT_EQ(KXDB_PROTOCOL_TELNET, KxUrlDetectUrlProtocol("telnet://x"));
  EXPECT_EQ(KXDB_PROTOCOL_OTHER, KxUrlDetectUrlProtocol("https:/x"));
  EXPECT_EQ(KXDB_PROTOCOL_REAL_AUDIO, KxUrlGetProtocolNumber("RealAudio"));
  EXPECT_EQ(KXDB_PROTOCOL_OTHER, KxUrlGetProtocolNumber("httpx"));
  EXPECT_EQ(443, KxUrlGetDefaultPort(KXDB_PROTOCOL_HTTPS));
  EXPECT_EQ(65535, KxUrlGetDefaultPort(3));

  char host[32] = "user@old";
  EXPECT_EQ(8u, KxUrlInternalResetHostname(host, 8, "new"));
  EXPECT_STREQ("user@new", host);
}

struct ParseCase {
  const char* text;
  int result;
  KxDBProtocolType protocol;
  uint16_t port;
  const char* host;  // nullptr: none
  const char* path;
  const char* extension;
};

const char* OrNull(const char* s) { return s; }

TEST(KxCompleteUrl, Table) {
  std::string deep = "http://h/";
  for (int i = 0; i < 70; ++i) deep += "d/";
  deep += "./x";
  const ParseCase cases[] = {
      {"shop.example/a.b", 1, KXDB_PROTOCOL_HTTP, 80, "shop.example", "a.b", "b"},
      {"https://host/", 1, KXDB_PROTOCOL_HTTPS, 80, "host", nullptr, nullptr},
      {"https://host:0/", 1, KXDB_PROTOCOL_HTTPS, 443, "host", nullptr, nullptr},
      {"http://host", 1, KXDB_PROTOCOL_HTTP, 80, "host", nullptr, nullptr},
      {"http://", 0, KXDB_PROTOCOL_HTTP, 80, nullptr, nullptr, nullptr},
      {"http://host?q=1", 1, KXDB_PROTOCOL_HTTP, 80, "host?q=1", nullptr, nullptr},
      {"http://h/a/./b/../c/", 1, KXDB_PROTOCOL_HTTP, 80, "h", "a/c/", ""},
      {"http://h/../../x", 1, KXDB_PROTOCOL_HTTP, 80, "h", "../../x", ""},
      {"http://h/dir.d/file", 1, KXDB_PROTOCOL_HTTP, 80, "h", "dir.d/file", ""},
      {"http://@Host/", 1, KXDB_PROTOCOL_HTTP, 80, "host", nullptr, nullptr},
      {"http://host:80abc/", 1, KXDB_PROTOCOL_HTTP, 80, "host", nullptr, nullptr},
      {"gopher://host:99999/", 1, KXDB_PROTOCOL_GOPHER, 34463, "host", nullptr, nullptr},
      {"news://host/a#", 1, KXDB_PROTOCOL_NEWS, 80, "host", "a#", ""},
      // A query with '/' stays whole; the segments before it are cleaned.
      {"http://h/./a//b.PHP?x=1/../y", 1, KXDB_PROTOCOL_HTTP, 80, "h", "a/b.PHP?x=1/../y", "php"},
      {deep.c_str(), 1, KXDB_PROTOCOL_HTTP, 80, "h", deep.c_str() + 9, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KxCompleteUrl u;
    std::memset(&u, 0, sizeof u);
    KxUrlInitCompleteUrl(&u, nullptr);
    EXPECT_EQ(c.result, KxUrlSetCompleteUrl(&u, c.text));
    EXPECT_EQ(c.protocol, u.m_smallUrl.protocol);
    EXPECT_EQ(c.port, u.m_port);
    EXPECT_STREQ(OrNull(c.host), u.m_smallUrl.pHostname);
    EXPECT_STREQ(OrNull(c.path), u.m_smallUrl.pFilename);
    EXPECT_STREQ(OrNull(c.extension), u.m_extension);
    EXPECT_EQ(u.m_fullUrl, u.m_smallUrl.pFullUrl);
    KxUrlDestroyCompleteUrl(&u);
  }
}

TEST(KxCompleteUrl, UserInfoPasswordAndAnchor) {
  KxCompleteUrl u;
  KxUrlInitCompleteUrl(&u, " FTP://Me:Secret@Files.EXAMPLE:21/a/b.TXT#top");
  EXPECT_EQ(KXDB_PROTOCOL_FTP, u.m_smallUrl.protocol);
  EXPECT_STREQ("ftp", u.m_protocol);
  EXPECT_STREQ("Me", u.m_userinfo);
  EXPECT_STREQ("Secret", u.m_password);
  EXPECT_EQ(1, u.m_passwordSegment);
  EXPECT_STREQ("files.example", u.m_hostname);
  EXPECT_EQ(u.m_hostname, u.m_smallUrl.pHostname);
  EXPECT_EQ(21, u.m_port);
  EXPECT_STREQ("21", u.m_portPosition);
  EXPECT_EQ(':', *u.m_portPlaceholder);
  EXPECT_EQ('@', *u.m_userinfoPlaceholder);
  EXPECT_STREQ("a/b.TXT", u.m_filename);
  EXPECT_STREQ("txt", u.m_extension);
  EXPECT_STREQ("top", u.m_anchor);
  KxUrlDestroyCompleteUrl(&u);

  // What the parser gives feeds the normaliser once its lengths are measured.
  KxUrlInitCompleteUrl(&u, "http://Shop.Example/A%2Fb");
  char host[64], path[64], full[128];
  std::strcpy(host, u.m_smallUrl.pHostname);
  std::strcpy(path, u.m_smallUrl.pFilename);
  std::strcpy(full, u.m_smallUrl.pFullUrl);
  KxUrl6 url;
  KxUrlInternalCopyFor(&url, &u.m_smallUrl, &u.m_smallUrl.ipAddress, u.m_smallUrl.protocol);
  url.pHostname = host;
  url.pFilename = path;
  url.pFullUrl = full;
  KxUrlInitInternal(&url);
  KxCEIPAddress address;
  ASSERT_EQ(0, KxUrlInternalNormalize(&url, &address));
  EXPECT_STREQ("http://shop.example/a/b", full);
  EXPECT_STREQ("a%2fb", path);
  KxUrlDestroyCompleteUrl(&u);
}

}  // namespace
