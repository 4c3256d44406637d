/*
 * Checks the request and header parsing on literal lines, and the block reads on text held in
 * memory through KxStringDevice. Tables pair an input with its expected result, refused forms
 * included, and print the input when a check fails. The last two tests build oversized blocks to
 * reach the size cap, one with long lines and one with very short ones.
 */
#include "KxHttpRequestUtils.h"

#include <gtest/gtest.h>

#include "KxBStream.h"
#include "KxStringDevice.h"

namespace {

// Runs parseRequest on a fresh object, since results pile up in a used one.
KxHttpRequestUtils Parse(std::deque<std::string> lines) {
  KxHttpRequestUtils r;
  r.parseRequest(lines);
  return r;
}

TEST(KxHttpRequestUtils, RequestLines) {
  struct Case {
    const char* line;
    const char* method;
    const char* file;
  } cases[] = {
      {"GET /index.html HTTP/1.0", "GET", "/index.html"},
      {"POST /a HTTP/1.0", "POST", "/a"},
      {"HEAD /a", "HEAD", "/a"},
      {"GET /a/..%2fb HTTP/1.0", "GET", "/a/___b"},
      {"GET /a/../../b HTTP/1.0", "GET", "/a/______b"},
      {"GET /a%20b+c HTTP/1.0", "GET", "/a b c"},
      {"get /a HTTP/1.0", "", ""},
      {"PUT /a HTTP/1.0", "", ""},
      {"GET ?a=1 HTTP/1.0", "", ""},
      {"GET  /x HTTP/1.0", "", ""},
      {"GET", "", ""},
      {"", "", ""},
      {" GET /a", "", ""},
  };
  for (const auto& c : cases) {
    // The Host line shows whether headers were parsed at all: a refused request line must leave
    // even this valid header unread.
    KxHttpRequestUtils r = Parse({c.line, "Host: h"});
    EXPECT_EQ(c.method, r.getMethod()) << c.line;
    EXPECT_EQ(c.file, r.getRequestedFilename()) << c.line;
    EXPECT_EQ(*c.method ? "h" : "", r.getHeader("host")) << c.line;
  }
}

TEST(KxHttpRequestUtils, QueryParameters) {
  KxHttpRequestUtils r = Parse({"GET /x?y=1&z=%41 HTTP/1.0"});
  EXPECT_EQ("/x", r.getRequestedFilename());
  EXPECT_EQ("1", r.getCgi().getFirstValue("y"));
  EXPECT_EQ("A", r.getCgi().getFirstValue("z"));

  KxHttpRequestUtils empty = Parse({"GET /x? HTTP/1.0"});
  EXPECT_EQ("/x", empty.getRequestedFilename());
  // Nothing follows the '?', so no parameter may appear, not even one with an empty name.
  EXPECT_EQ("", empty.getCgi().createCgiString(false, false, false, false));
}

TEST(KxHttpRequestUtils, HeadersJoinAndIgnore) {
  // Covers two spellings of one name, a value of blanks only, an empty name, a line without a
  // colon, and blanks around name and value.
  KxHttpRequestUtils r = Parse({"GET / HTTP/1.0", "Cookie: a=1", "cookie: b=2", "X-Blank:   ", ": nameless",
                                "no colon", "  Spaced Name :  v w  ", "Content-Length: 12abc"});
  EXPECT_EQ("a=1;b=2", r.getHeader("COOKIE"));
  EXPECT_EQ("a=1;b=2", r.getHeader("cookie"));
  EXPECT_EQ("", r.getHeader("x-blank"));
  EXPECT_EQ("", r.getHeader(""));
  // The blank before the colon belongs to the key and the trailing blanks to the value; only
  // leading ones are dropped.
  EXPECT_EQ("v w  ", r.getHeader("spaced name "));
  // The number ends at the first non-digit of "12abc".
  EXPECT_EQ(12, r.getIntValueForName("content-length"));
  EXPECT_EQ(0, r.getIntValueForName("missing"));
}

TEST(KxHttpRequestUtils, StatusCodes) {
  KxHttpRequestUtils r;
  EXPECT_EQ(200, r.GetStatusCode("HTTP/1.0 200 OK"));
  EXPECT_EQ(404, r.GetStatusCode("HTTP/1.1 404 Not Found"));
  EXPECT_EQ(0, r.GetStatusCode("HTTP/1.0 2x0 OK"));
  // Three digits are not enough; the line must contain "http" in some case.
  EXPECT_EQ(0, r.GetStatusCode("ICY 200 OK"));
  EXPECT_EQ(0, r.GetStatusCode("HTTP/1.0"));
  // The third character tested here is the string's terminating NUL, so the short code is refused
  // without reading further.
  EXPECT_EQ(0, r.GetStatusCode("HTTP/1.0 20"));
}

// 4294967299 is 2^32 + 3, which 32 bits would cut to 3. The two twenty-digit values lie on either
// side of the 64-bit limit.
TEST(KxHttpRequestUtils, ContentLengthIsDigitsInSixtyFourBits) {
  const struct {
    const char* value;
    bool ok;
    std::uint64_t length;
  } cases[] = {
      {"7", true, 7},
      {" 12 ", true, 12},
      {"4294967299", true, 4294967299ull},
      {"18446744073709551615", true, UINT64_MAX},
      {"7;7", true, 7},
      {"18446744073709551616", false, 0},
      {"5;7", false, 0},
      {"-1", false, 0},
      {"+3", false, 0},
      {"3abc", false, 0},
      {"0x10", false, 0},
      {"1 2", false, 0},
      {"7;", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t length = 0;
    EXPECT_EQ(c.ok, KxHttpRequestUtils::ParseContentLength(c.value, length)) << c.value;
    // On failure `length` may hold a partial result, so it is compared only for accepted values.
    if (c.ok) {
      EXPECT_EQ(c.length, length) << c.value;
    }
  }
}

TEST(KxHttpRequestUtils, ReadsBlocksFromStreams) {
  std::string wire = "HTTP/1.1 500 Oops\r\nContent-Type: text/plain\r\n\r\nbody";
  KxStringDevice device(wire);
  KxBStream stream(device);
  KxHttpRequestUtils response;
  response.ReadResponseHeader(stream);
  EXPECT_EQ(500, response.getStatusCode());
  EXPECT_EQ("text/plain", response.getHeader("Content-Type"));
  char rest[8] = {};
  // Exactly the four bytes of "body" remain: reading the header block must consume the blank line
  // and nothing after it.
  EXPECT_EQ(4, stream.Read(rest, sizeof rest));

  std::string request = "GET /p?q=1 HTTP/1.0\r\nUser-Agent: t\r\n\r\n";
  KxStringDevice requestDevice(request);
  KxBStream requestStream(requestDevice);
  KxHttpRequestUtils parsed;
  parsed.ReadRequestHeader(requestStream);
  EXPECT_EQ("/p", parsed.getRequestedFilename());
  EXPECT_EQ("t", parsed.getHeader("user-agent"));
}

TEST(KxHttpRequestUtils, HeaderBlockIsCapped) {
  std::string line(1000, 'x');
  std::string wire = "GET / HTTP/1.0\r\n";
  while (wire.size() < KxHttpRequestUtils::kMaxHeaderBlock + 5000) wire += "X-Pad: " + line + "\r\n";
  wire += "\r\n";
  KxStringDevice device(wire);
  KxBStream stream(device);
  std::deque<std::string> lines;
  EXPECT_FALSE(KxHttpRequestUtils::ReadHeaderBlock(stream, lines));
  size_t kept = 0;
  for (const auto& l : lines) kept += l.size();
  // Counts text alone, which stays below the cap because every line was also charged its fixed
  // cost.
  EXPECT_LE(kept, KxHttpRequestUtils::kMaxHeaderBlock);
}

TEST(KxHttpRequestUtils, ShortLinesAreChargedTheirKeep) {
  // 440 KB of one-byte lines once cost ~7 MB of kept strings per connection.
  std::string wire = "GET / HTTP/1.0\r\n";
  while (wire.size() < 440 * 1024) wire += "x\n";
  wire += "\r\n";
  KxStringDevice device(wire);
  KxBStream stream(device);
  std::deque<std::string> lines;
  // The text alone, about 225,000 bytes, would pass the cap; the charge of 64 per line is what
  // makes this block too long.
  EXPECT_FALSE(KxHttpRequestUtils::ReadHeaderBlock(stream, lines));
  // Every kept line was charged at least 64, which bounds the count at 4,096.
  EXPECT_LE(lines.size(), KxHttpRequestUtils::kMaxHeaderBlock / KxHttpRequestUtils::kLineCharge);
}

}  // namespace
