/*
 * Tests pattern matching, scheme fields, failed compiles, group merging, shared copies and the
 * byte layout of a written group. Make and Group build patterns that own their texts, and
 * PatternUrl supplies a URL record that points into its own strings. Fixtures are released with
 * flag 1 and shared copies with flag 0, so the tests follow the same ownership rules as the code
 * they call.
 */
#include "KxPattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "KxMemory.h"
#include "KxPatternGroup.h"
#include "KxTestEngine.h"
#include "KxTestHooks.h"
#include "KxUtilities.h"

namespace {

using kxurldbtest::TraceCapture;

// A pattern as a loader makes it: owned lower-case text (not for
// expressions), scheme fields, a compiled expression.
KxPattern Make(const char* text, KX_PATTERN_TYPE type) {
  KxPattern p;
  KxPatternInit(&p);
  p.m_type = type;
  // Empty text leaves the pattern as KxPatternInit set it, without scheme fields.
  if (*text != '\0') {
    p.m_pattern = KxStrDup(text);
    // Expressions keep their case: the table below expects Sh[o]p$ to match Shop and not shop.
    if (type != KX_REGEX) KxToLower(p.m_pattern);
    p.m_patternLength = (uint16_t)std::strlen(text);
    KxPatternSetProtocol(&p);
  }
  // A non-fatal check is used because the fatal gtest assertions work only in functions returning
  // void.
  if (type == KX_REGEX) {
    EXPECT_EQ(0, KxPatternCompileRegEx(&p)) << text;
  }
  return p;
}

// The record holds pointers into host, path and full, so the object must outlive its use. A copy
// of it would still point at the first object's strings.
struct PatternUrl {
  std::string host, path, full;
  KxUrl6 url{};
  PatternUrl(const char* h, const char* p, const char* f, KxDBProtocolType protocol) : host(h), path(p), full(f) {
    KxUrl6Init(&url, 0, nullptr, KX_HOST_BYTE_ORDER, protocol);
    url.pHostname = host.data();
    url.pFilename = path.data();
    url.pFullUrl = full.data();
    KxUrlInitInternal(&url);
  }
};

class PatternTest : public kxurldbtest::EngineTest {};

// Each row names the one URL part that is compared, and the others may stay empty. A match yields
// the pattern's type; as KX_SIMPLE is 0, a hit can be 0 and callers must test for -1. The rows for
// xample.com and abc have a part shorter than the pattern (10 characters against 11, and 3 against
// 6), which must fail.
TEST_F(PatternTest, MatchTable) {
  const struct {
    const char* pattern;
    KX_PATTERN_TYPE type;
    const char* host;
    const char* path;
    const char* full;
    KxDBProtocolType protocol;
    KX_MATCH_TARGET target;
    int32_t want;
  } cases[] = {
      {"example.com", KX_SUFFIX, "shop.example.com", "", "", 2, KX_MATCH_TARGET_HOSTNAME, KX_SUFFIX},
      {"example.com", KX_SUFFIX, "xample.com", "", "", 2, KX_MATCH_TARGET_HOSTNAME, -1},
      {".pdf", KX_FILE_EXT, "h", "a/b.pdf", "", 2, KX_MATCH_TARGET_FILENAME, KX_FILE_EXT},
      {".pdf", KX_FILE_EXT, "h", "a/b.pdf?x", "", 2, KX_MATCH_TARGET_FILENAME, -1},
      {"shop.", KX_PREFIX, "shop.example", "", "", 2, KX_MATCH_TARGET_HOSTNAME, KX_PREFIX},
      {"abcdef", KX_PREFIX, "abc", "", "", 2, KX_MATCH_TARGET_HOSTNAME, -1},
      {"HTTP://Shop", KX_SIMPLE, "", "", "http://shop.example/", 2, KX_MATCH_TARGET_FULL_URL, KX_SIMPLE},
      {"http://shop", KX_SIMPLE, "", "", "https://shop.example/", 130, KX_MATCH_TARGET_FULL_URL, -1},
      {"http://shop", KX_SIMPLE, "", "", "http://shop.example/", 130, KX_MATCH_TARGET_FULL_URL, -1},
      // The byte after the scheme must agree even when the text occurs later.
      {"http://shop", KX_SIMPLE, "", "", "http://a.test/?u=http://shop", 2, KX_MATCH_TARGET_FULL_URL, -1},
      {"shop", KX_SIMPLE, "", "", "ftp://a/shop", 1, KX_MATCH_TARGET_FULL_URL, KX_SIMPLE},
      {"shop", KX_SIMPLE, "x.shop.y", "", "", 130, KX_MATCH_TARGET_HOSTNAME, KX_SIMPLE},
      {"Sh[o]p$", KX_REGEX, "", "", "http://x/Shop", 2, KX_MATCH_TARGET_FULL_URL, 1},
      {"Sh[o]p$", KX_REGEX, "", "", "http://x/shop", 2, KX_MATCH_TARGET_FULL_URL, -1},
      // Compiled with PCRE2_ALT_BSUX: \u is a code point escape.
      {"\\u0041b", KX_REGEX, "", "", "xAb", 2, KX_MATCH_TARGET_FULL_URL, 1},
      {"", KX_SUFFIX, "h", "", "", 2, KX_MATCH_TARGET_HOSTNAME, -1},
      {"", KX_SIMPLE, "h", "", "", 2, KX_MATCH_TARGET_HOSTNAME, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.host + c.path + c.full);
    KxPattern p = Make(c.pattern, c.type);
    PatternUrl u(c.host, c.path, c.full, c.protocol);
    EXPECT_EQ(c.want, KxPatternMatch(&p, &u.url, c.target));
    KxPatternDestroy(&p, 1);
  }
}

TEST_F(PatternTest, SchemeFieldsInvalidTargetAndBadExpression) {
  KxPattern p = Make("https://a", KX_SIMPLE);
  EXPECT_EQ(KXDB_PROTOCOL_HTTPS, p.m_protocolType);
  EXPECT_EQ(8, p.m_protocolOffset);
  PatternUrl u("a", "", "https://a", KXDB_PROTOCOL_HTTPS);
  TraceCapture::Take();
  // 3 is one past KX_MATCH_TARGET_FULL_URL, the highest target.
  EXPECT_EQ(-1, KxPatternMatch(&p, &u.url, 3));
  EXPECT_TRUE(TraceCapture::Contains("KxPatternMatch: invalid match target 3"));
  KxPatternDestroy(&p, 1);
  p = Make("realaudio://x", KX_SIMPLE);
  EXPECT_EQ(12, p.m_protocolOffset);
  KxPatternDestroy(&p, 1);
  // The scheme text is the same kind as before but the type is a suffix, and the expected offset
  // is 0: here the scheme counts as ordinary text.
  p = Make("http://x", KX_SUFFIX);
  EXPECT_EQ(KXDB_PROTOCOL_OTHER, p.m_protocolType);
  EXPECT_EQ(0, p.m_protocolOffset);
  KxPatternDestroy(&p, 1);

  // Filled by hand because Make expects the compile to succeed, and this expression has an
  // unclosed parenthesis.
  KxPattern bad;
  KxPatternInit(&bad);
  bad.m_type = KX_REGEX;
  bad.m_pattern = KxStrDup("a(b");
  bad.m_patternLength = 3;
  EXPECT_EQ(-1, KxPatternCompileRegEx(&bad));
  EXPECT_EQ(nullptr, bad.m_regex);
  // The text has to survive the failed compile, since the destroy with flag 1 below still releases
  // it.
  EXPECT_STREQ("a(b", bad.m_pattern);
  EXPECT_EQ(-1, KxPatternMatch(&bad, &u.url, KX_MATCH_TARGET_FULL_URL));
  EXPECT_TRUE(TraceCapture::Contains("KxPatternFindRegEx: regex data not initialized."));
  KxPatternDestroy(&bad, 1);
}

// Makes a group of simple patterns that owns its texts; a null common string leaves m_strstr null
// and its length 0.
KxPatternGroup Group(const char* common, std::vector<const char*> texts) {
  KxPatternGroup g{};
  if (common != nullptr) {
    g.m_strstr = KxStrDup(common);
    g.m_strstrLength = (uint16_t)std::strlen(common);
  }
  // The extra slot keeps the request above zero bytes when the list of texts is empty.
  g.m_patternList = static_cast<KxPattern*>(KxCallocO(texts.size() + 1, sizeof(KxPattern)));
  for (const char* t : texts) g.m_patternList[g.m_numberOfPatterns++] = Make(t, KX_SIMPLE);
  return g;
}

// Needs a non-null text in each pattern, because a std::string cannot be built from null. Groups
// with an empty pattern must not be passed.
std::vector<std::string> Texts(const KxPatternGroup& g) {
  std::vector<std::string> out;
  for (uint16_t i = 0; i < g.m_numberOfPatterns; ++i) out.push_back(g.m_patternList[i].m_pattern);
  return out;
}

// The two common strings differ in case so that the result shows which group it came from. The
// shared text b must appear once, at its place in the older group.
TEST_F(PatternTest, MergeKeepsOlderPatternsFirstAndOwnsItsTexts) {
  KxPatternGroup newer = Group("X", {"a", "b"});
  KxPatternGroup older = Group("x", {"b", "c"});
  KxPatternGroup merged;
  ASSERT_EQ(0, KxPatternGroupMerge(&merged, &newer, &older));
  EXPECT_EQ((std::vector<std::string>{"b", "c", "a"}), Texts(merged));
  EXPECT_STREQ("x", merged.m_strstr);
  EXPECT_NE(older.m_strstr, merged.m_strstr);
  // Both sources are released before the texts are compared again, which shows that the merged
  // group does not depend on their memory.
  KxPatternGroupDestroy(&newer, 1);
  KxPatternGroupDestroy(&older, 1);
  EXPECT_EQ((std::vector<std::string>{"b", "c", "a"}), Texts(merged));
  KxPatternGroupDestroy(&merged, 1);

  // All duplicates: the older group's patterns alone.
  KxPatternGroup one = Group(nullptr, {"q"});
  // With one group on both sides the capacity is 2 and one pattern is kept, so this also runs the
  // step that shrinks the list.
  ASSERT_EQ(0, KxPatternGroupMerge(&merged, &one, &one));
  EXPECT_EQ((std::vector<std::string>{"q"}), Texts(merged));
  EXPECT_EQ(nullptr, merged.m_strstr);
  KxPatternGroupDestroy(&merged, 1);
  KxPatternGroupDestroy(&one, 1);
}

// The older group fills the count with 65535 texts that all start with b, so "new" is no duplicate
// and would be number 65536.
TEST_F(PatternTest, MergeBeyondTheSixteenBitCountFails) {
  std::vector<std::string> a{"new"}, b;
  for (int i = 0; i < 65535; ++i) b.push_back("b" + std::to_string(i));
  // The pointers are collected after both string vectors are complete, since growing a vector can
  // move its strings.
  std::vector<const char*> pa, pb;
  for (auto& s : a) pa.push_back(s.c_str());
  for (auto& s : b) pb.push_back(s.c_str());
  KxPatternGroup ga = Group(nullptr, pa), gb = Group(nullptr, pb), merged;
  EXPECT_EQ(KX_ERROR_INVALID_PARAMETER, KxPatternGroupMerge(&merged, &ga, &gb));
  // A refused merge leaves an empty group, so merged needs no destroy here.
  EXPECT_EQ(0, merged.m_numberOfPatterns);
  EXPECT_EQ(nullptr, merged.m_patternList);
  KxPatternGroupDestroy(&ga, 1);
  KxPatternGroupDestroy(&gb, 1);
}

TEST_F(PatternTest, HandleCopySharesTextsAndAFailedCompileLeavesThemToTheSource) {
  KxPatternGroup source{};
  source.m_patternList = static_cast<KxPattern*>(KxCallocO(2, sizeof(KxPattern)));
  source.m_patternList[0] = Make("Sh.p", KX_REGEX);
  source.m_patternList[1] = Make("shop", KX_SUFFIX);
  source.m_numberOfPatterns = 2;

  KxPatternGroup copy;
  ASSERT_EQ(0, KxPatternGroupCopyEx(&copy, &source));
  EXPECT_EQ(source.m_patternList[0].m_pattern, copy.m_patternList[0].m_pattern);
  ASSERT_NE(nullptr, copy.m_patternList[0].m_regex);
  EXPECT_NE(source.m_patternList[0].m_regex, copy.m_patternList[0].m_regex);
  KxPatternGroupDestroy(&copy, 0);

  // The copy's expression cannot be made: the copy never matches, and
  // destroying it leaves the shared text to the source.
  for (long n = 2; n <= 4; ++n) {
    // Allocation 1 is the copy's pattern list, whose failure would fail the whole call. The loop
    // therefore starts at 2, where the allocations belong to compiling the expression.
    KxTestFailNthAllocation(n);
    ASSERT_EQ(0, KxPatternGroupCopyEx(&copy, &source));
    KxTestFailNthAllocation(0);
    EXPECT_EQ(nullptr, copy.m_patternList[0].m_regex);
    PatternUrl u("", "", "http://x/Shop", 2);
    EXPECT_EQ(-1, KxPatternMatch(&copy.m_patternList[0], &u.url, KX_MATCH_TARGET_FULL_URL));
    KxPatternGroupDestroy(&copy, 0);
    // The source must still match after the crippled copy is gone, so neither its text nor its
    // expression was released with it.
    EXPECT_EQ(1, KxPatternMatch(&source.m_patternList[0], &u.url, KX_MATCH_TARGET_FULL_URL));
  }
  KxPatternGroupDestroy(&source, 1);
}

TEST_F(PatternTest, GroupWriteLayout) {
  KxPatternGroup g = Group("ab", {"x", ""});
  // A type other than 0 makes the second pattern's type byte visible in the output.
  g.m_patternList[1].m_type = KX_PREFIX;
  {
    KxFileHandle* h = KxFileHandleInit(nullptr, 0, 0);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, h->m_vt.m_Open(h->m_filePtr, "group.bin", "wb"));
    EXPECT_EQ(0, KxPatternGroupWrite(&g, h));
    // Closed before the file is read back, so that buffered bytes have reached it.
    h->m_vt.m_Close(h->m_filePtr);
    KxFileHandleDestroy(h);
  }
  std::ifstream in("group.bin", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // In order: length 2, ab, count 2, then type 0, length 1 and x, then type 4 and length 0.
  // Lengths and the count take two bytes, high byte first. The explicit 13 is needed because the
  // literal contains zero bytes, the first at its very start.
  EXPECT_EQ(std::string("\0\2ab\0\2\0\0\1x\4\0\0", 13), bytes);
  KxPatternGroupDestroy(&g, 1);
}

}  // namespace
