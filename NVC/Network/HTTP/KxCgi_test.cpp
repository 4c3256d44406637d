/*
 * Covers parsing, removal, rendering, the Base64 wrapper and reading a body of declared length
 * from a stream. Where the whole list matters, Params rebuilds it from the text of getCgiString,
 * so a change to that listing's layout breaks these tests too.
 */
#include "KxCgi.h"

#include <gtest/gtest.h>

#include <sstream>

#include "KxBStream.h"
#include "KxStringDevice.h"

namespace {

struct Param {
  std::string name, value;
  bool encrypted;
};

std::vector<Param> Params(KxCgi& cgi) {
  // The trace listing shows every parameter in order.
  std::vector<Param> out;
  std::istringstream lines(cgi.getCgiString());
  std::string line;
  while (std::getline(lines, line)) {
    // The offsets are the lengths of "name=" (5), " value=" (7) and " encrypted?=" (12). In
    // "name=a value=1 encrypted?=false", v is 6 and e is 14, so the value is the one character at
    // 13 and the flag starts at 26.
    const size_t v = line.find(" value="), e = line.find(" encrypted?=");
    out.push_back({line.substr(5, v - 5), line.substr(v + 7, e - v - 7), line.substr(e + 12) == "true"});
  }
  return out;
}

TEST(KxCgiTest, ParsesQueryText) {
  KxCgi cgi;
  // Six pieces give five parameters: the empty one between "&&" adds nothing, while "c" gets an
  // empty value and "=4" an empty name.
  cgi.parseData("a=1&b=&c&=4&&a=5");
  const auto p = Params(cgi);
  ASSERT_EQ(p.size(), 5u);
  const std::pair<const char*, const char*> expect[] = {{"a", "1"}, {"b", ""}, {"c", ""}, {"", "4"}, {"a", "5"}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(p[i].name, expect[i].first);
    EXPECT_EQ(p[i].value, expect[i].second);
    EXPECT_FALSE(p[i].encrypted);
  }
  EXPECT_EQ(cgi.getFirstValue("a"), "1");
  EXPECT_EQ(cgi.getFirstValue("A"), "");
  std::vector<std::string> all;
  cgi.getAllValues("a", all);
  EXPECT_EQ(all, (std::vector<std::string>{"1", "5"}));

  KxCgi q;
  // Splitting comes before unescaping, so %3D survives as a value of "=", and the escaped name is
  // found as "name".
  q.parseData("q=x%20y+z&k=a=b=c&n%61me=%3D");
  EXPECT_EQ(q.getFirstValue("q"), "x y z");
  EXPECT_EQ(q.getFirstValue("k"), "a");  // parts after the second are dropped
  EXPECT_EQ(q.getFirstValue("name"), "=");
}

TEST(KxCgiTest, RemoveAndRender) {
  KxCgi cgi;
  cgi.parseData("a=1&a=2&b=3&a=4");
  cgi.removeName("a");
  EXPECT_EQ(cgi.createCgiString(false, false, false, false), "b=3");

  KxCgi r;
  r.addParameter("a", "x y", false);
  r.addParameter("b", "&", false);
  // The last two flags are set but have no effect, because the text is not encoded as a whole.
  EXPECT_EQ(r.createCgiString(true, false, true, true), "a=x%20y&b=%26");
  EXPECT_EQ(r.createCgiString(false, false, false, false), "a=x y&b=&");
  EXPECT_EQ(KxCgi().createCgiString(true, true, true, true), "kx-encdata=");
  std::ostringstream os;
  os << r;
  EXPECT_EQ(os.str(), "name=a value=x y encrypted?=0\nname=b value=& encrypted?=0\n");
}

TEST(KxCgiTest, EncodedWrapperRoundTrips) {
  KxCgi src;
  src.addParameter("user", "j d+e/?", false);
  src.addParameter("token", "\xff\xfe=", false);
  const std::string query = src.createCgiString(true, true, true, true);
  EXPECT_EQ(query.rfind("kx-encdata=", 0), 0u);
  // The search starts at 11, the length of "kx-encdata=", to pass over the prefix's own "=".
  EXPECT_EQ(query.find_first_of("+/=", 11), std::string::npos);  // re-escaped after encoding

  KxCgi back;
  back.parseData("plain=1&" + query);
  EXPECT_EQ(back.getFirstValue("user"), "j d+e/?");
  EXPECT_EQ(back.getFirstValue("token"), "\xff\xfe=");
  EXPECT_TRUE(back.isValueEncrypted("user"));
  EXPECT_TRUE(back.isValueEncrypted("token"));
  EXPECT_FALSE(back.isValueEncrypted("plain"));
  EXPECT_FALSE(back.isValueEncrypted("kx-encdata"));  // the wrapper is not kept
  EXPECT_EQ(back.getFirstValue("kx-encdata"), "");

  KxCgi plain;
  // The same parameters sent without the wrapper come back unmarked: the flag tells how a value
  // arrived, not what it holds.
  plain.parseData(src.createCgiString(true, false, false, false));
  EXPECT_FALSE(plain.isValueEncrypted("user"));

  KxCgi bad;
  bad.parseData("kx-encdata=%21%21%21&x=1");  // not Base64: adds nothing
  EXPECT_EQ(Params(bad).size(), 1u);
}

TEST(KxCgiTest, ParseDataFromStream) {
  struct {
    int declared;
    size_t available;
    bool ok;
  } cases[] = {{0x20000, 0x20000, true}, {0x20001, 0x20001, false}, {0, 10, false},
               {-1, 10, false},          {10, 9, false},             {3, 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    // The body is exactly `available` bytes long. Declaring 3 of 10 reads "a=x" and leaves a value
    // of one character; declaring 10 of 9 runs out one byte short.
    std::string body = "a=" + std::string(c.available - 2, 'x');
    KxStringDevice device(body);
    KxBStream stream(device);
    KxCgi cgi;
    EXPECT_EQ(cgi.parseData(stream, c.declared), c.ok);
    if (c.ok) {
      EXPECT_EQ(cgi.getFirstValue("a").size(), static_cast<size_t>(c.declared - 2));
    } else {
      EXPECT_EQ(Params(cgi).size(), 0u);
    }
  }
}

}  // namespace
