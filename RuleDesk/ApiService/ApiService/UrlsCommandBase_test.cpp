/*
 * Checks which URLs the command accepts and what AddUrl stores or records for them. One test runs
 * a table of texts through ValidUrl alone; the other follows a host name without a protocol
 * through AddUrl to the stored list, the result text and the error code. Both use host names of
 * tens of thousands of characters, where a matcher's stack or time limits would show.
 */
#include "UrlsCommandBase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Repeat(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

// Long dotted host names: the check must decide them like short ones, not
// give up part-way (a backtracking matcher runs out of stack on these).
const std::string kManyLabels = Repeat("a.", 40000) + "com";
const std::string kManyMixedLabels = Repeat("c.xa.x-y.", 8000) + "meme";

TEST(UrlsCommandBaseTest, ValidUrlAcceptsExactlyThePatternsLanguage) {
  struct {
    std::string url;
    bool valid;
  } cases[] = {
      {"http://example.com", true},
      {"HTTPS://WWW.Example.COM:8443/a/b?x=1#f", true},
      {"ftp://a_b.example.org/", true},
      {"http://example.com/caf\xc3\xa9", true},
      {"http://example.com/#frag?q", true},
      {"http://" + Repeat("x", 63) + ".com", true},
      {"http://" + Repeat("x", 64) + ".com", false},
      {"http://x." + Repeat("y", 15), true},
      {"http://x." + Repeat("y", 16), false},
      {"http://xn--bcher-kva.xn--p1ai", true},
      {"http://10.1.2.3:8080/x", true},
      {"http://999.999.999.999", true},
      {"http://1.2.3", false},
      {"http://fe80::1", true},
      {"http://1:2:3:4:5:6:7:8", true},
      {"http://::", true},
      {"http://[::1]", false},
      {"http://example", false},
      {"http://example.c", false},
      {"http://-bad.example.com", false},
      {"http://bad-.example.com", false},
      {"http://exa mple.com", false},
      {"http://example.com/a b", false},
      {"http://example.com:123456", false},
      {"http://example.com\tx", false},
      {std::string("http://example.com\0x", 20), false},
      {"gopher://example.com", false},
      {"http://", false},
      {"", false},
      {"*", false},
      {"http://" + kManyLabels, true},
      {"ftp://" + kManyMixedLabels + "/p?q", true},
      {"http://" + kManyLabels + "-", false},
      {"http://" + Repeat("a.", 40000), false},
      {"http://" + Repeat("ab.", 20000) + "-x.com", false},
  };
  // An add command, because "*" is valid only for a delete and the table expects it to be refused.
  const AddUrlsCommand command("Cat");
  for (const auto& c : cases) {
    // Cut to 80 characters, since some cases are about 80,000 long.
    SCOPED_TRACE(c.url.substr(0, 80));
    EXPECT_EQ(command.ValidUrl(c.url), c.valid);
  }
}

TEST(UrlsCommandBaseTest, LongDottedHostIsStoredOrRefusedWhole) {
  AddUrlsCommand stored("Cat");
  stored.AddUrl(kManyMixedLabels);
  EXPECT_EQ(stored.GetResult(), "");
  EXPECT_EQ(stored.GetUrls(), (ApiDefinitions::Urls_t{"ftp://" + kManyMixedLabels, "http://" + kManyMixedLabels,
                                                       "https://" + kManyMixedLabels}));

  AddUrlsCommand refused("Cat");
  const std::string bad = Repeat("c.xa.", 15000) + "x_";
  refused.AddUrl(bad);
  EXPECT_TRUE(refused.GetUrls().empty());
  EXPECT_EQ(refused.GetResult(), "Invalid URL format for: " + bad);
  EXPECT_EQ(refused.GetErrorCode(), CommandBase::BAD_JSON_FORMAT);
}

}  // namespace
