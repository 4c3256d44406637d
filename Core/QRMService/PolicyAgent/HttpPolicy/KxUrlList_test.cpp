/*
 * Checks URL matching, list merging, regular expression lists, legacy encodings and the setting
 * that selects the match mode. Match mode, strict domain matching and language are process-wide,
 * so the fixture resets them in its destructor, which runs even after a failed assertion. Lists
 * are compared in stored order, which shows where an entry was placed as well as that it is there.
 * The last test drives the mode through a fake policy service instead of setting it directly.
 */
#include "KxUrlList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeService.h"
#include "KxQRMSvrIniParameters.h"
#include "KxServiceTestSupport.h"
#include "KxUrlRegExList.h"
#include "KxYesList.h"
#include "KxYesListCache.h"

namespace {

class UrlListTest : public ::testing::Test {
 protected:
  ~UrlListTest() override {
    KxUrlList::SetMatchMode(KxUrlList::COMPARE_STRICT);
    KxQRMSvrIniParameters::restoreDefaults();
  }
  static std::vector<std::string> Texts(const KxUrlList& list) {
    std::vector<std::string> out;
    for (const KxUrl& u : list.GetUrls()) out.push_back(u.getEscapedUrl());
    return out;
  }
};

TEST_F(UrlListTest, FindTableOverModesAndDomainMatch) {
  struct {
    const char* entry;
    const char* request;
    bool loose, strictDomain, found;
  } cases[] = {
      {"*://y.z/", "http://x.y.z/a", true, false, true},
      {"*://y.z/", "https://y.z:8443/", true, false, true},
      {"*://y.z/", "http://y.z/a", false, false, true},
      {"*://y.z/", "https://y.z/a", false, false, false},
      {"http://y.z/", "http://y.z:80/a", false, false, true},
      {"http://y.z/", "http://y.z:8080/a", false, false, false},
      {"*://y.z/", "http://y.z:80/a", false, false, false},
      {"http://y.z/", "http://xy.z/", false, false, true},
      {"http://y.z/", "http://xy.z/", false, true, false},
      {"http://y.z/", "http://x.y.z/", false, true, true},
      {"http://y.z/", "http://xy.z/", true, true, false},
      {"http://y.z/p", "http://y.z/p#any", false, false, true},
      {"http://y.z/p#a", "http://y.z/p#b", false, false, false},
      {"http://y.z/a", "http://y.z/ab", false, false, true},
      {"http://y.z/a", "http://y.z/a/b", true, false, true},
      {"http://y.z/a/b", "http://y.z/a", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.request + (c.loose ? " loose" : " strict") +
                 (c.strictDomain ? " strict-domain" : ""));
    // Set before the entry is added, since adding and finding both read the current settings; each
    // row has a new list, so no entry carries over.
    KxUrlList::SetMatchMode(c.loose ? KxUrlList::COMPARE_LOOSE : KxUrlList::COMPARE_STRICT);
    KxQRMSvrIniParameters::setStrictUrlDomainMatch(c.strictDomain);
    KxUrlList list;
    list.AddUrl(KxUrl(c.entry));
    EXPECT_EQ(c.found, list.Find(KxUrl(c.request)));
  }
  KxUrlList list;
  // Relies on the last row having left strict domain matching off; a new last row that turns it on
  // would change this result.
  EXPECT_EQ(KxUrlList::CONTAINS, list.MatchRight("y.z", "xy.z"));
  KxQRMSvrIniParameters::setStrictUrlDomainMatch(true);
  EXPECT_EQ(KxUrlList::NOT_EQUAL, list.MatchRight("y.z", "xy.z"));
  EXPECT_EQ(KxUrlList::CONTAINED_BY, list.MatchRight("x.y.z", "y.z"));
  EXPECT_EQ(KxUrlList::CONTAINS, list.MatchLeft("", "a"));
  EXPECT_EQ(KxUrlList::EQUAL, list.MatchLeft("", ""));
}

TEST_F(UrlListTest, AddRemoveAndMerge) {
  // A covering URL takes the first covered place and drops the others.
  KxUrlList list;
  for (const char* u : {"http://y.z/a", "http://other.example/", "http://y.z/b"}) list.AddUrl(KxUrl(u));
  // The new URL takes index 0 from y.z/a, other.example stays at 1, and y.z/b at index 2 is
  // dropped, so nothing is appended at the end.
  list.AddUrl(KxUrl("http://y.z/"));
  EXPECT_EQ((std::vector<std::string>{"http://y.z/", "http://other.example/"}), Texts(list));
  list.AddUrl(KxUrl("http://y.z/a/c"));
  EXPECT_EQ(2u, list.GetUrls().size());
  // Neither URL equals an entry: the first is covered by y.z/ and the second covers it, and
  // RemoveUrl acts on equality alone.
  list.RemoveUrl(KxUrl("http://y.z/q"));
  list.RemoveUrl(KxUrl("http://z/"));
  EXPECT_EQ(2u, list.GetUrls().size());
  list.RemoveUrl(KxUrl("http://y.z/"));
  EXPECT_EQ((std::vector<std::string>{"http://other.example/"}), Texts(list));

  // The label-boundary fault: with strict domains, y.z must not replace xy.z.
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    KxQRMSvrIniParameters::setStrictUrlDomainMatch(strict);
    KxUrlList hosts;
    hosts.AddUrl(KxUrl("http://xy.z/"));
    hosts.AddUrl(KxUrl("http://y.z/"));
    // Without strict domains y.z is a suffix of xy.z and replaces it; with them the hosts are
    // unrelated and both stay.
    EXPECT_EQ(strict ? 2u : 1u, hosts.GetUrls().size());
    EXPECT_TRUE(hosts.Find(KxUrl("http://xy.z/")));
  }
  KxQRMSvrIniParameters::setStrictUrlDomainMatch(false);

  KxUrlList a, b, empty;
  a.AddUrl(KxUrl("http://y.z/"));
  a.AddUrl(KxUrl("http://only.a/"));
  b.AddUrl(KxUrl("http://y.z/b"));
  b.AddUrl(KxUrl("http://only.b/"));
  a.Union(empty);
  EXPECT_EQ(2u, a.GetUrls().size());
  // Only y.z/ and y.z/b overlap, and the narrower URL, here the one from b, is what remains; the
  // only.a and only.b hosts find no partner.
  a.Intersect(b);
  EXPECT_EQ((std::vector<std::string>{"http://y.z/b"}), Texts(a));
  a.Intersect(empty);
  EXPECT_TRUE(a.GetUrls().empty());
}

TEST_F(UrlListTest, RegularExpressions) {
  KxUrlRegExList list;
  list.AddUrlRegEx(KxString("abc"));
  // A duplicate of abc, as adding ignores case. The next pattern is stored as def, and the lone
  // parenthesis does not compile and is dropped.
  list.AddUrlRegEx(KxString("ABC"));
  list.AddUrlRegEx(KxString(".*def.*"));
  list.AddUrlRegEx(KxString("("));
  EXPECT_EQ((std::vector<std::string>{"abc", "def"}), list.GetPatterns());
  EXPECT_TRUE(list.Search(KxUrl("http://h/xxABCxx")));
  EXPECT_FALSE(list.Search(KxUrl("http://h/ab")));
  KxUrlRegExList upper, lower;
  upper.AddUrlRegEx(KxString("ABC"));
  lower.AddUrlRegEx(KxString("abc"));
  KxUrlRegExList keep;
  keep.Union(list);
  // Intersecting compares the stored text with case, so abc and ABC have nothing in common here,
  // although adding treats them as duplicates.
  keep.Intersect(upper);
  EXPECT_TRUE(keep.GetPatterns().empty());
  list.Intersect(lower);
  EXPECT_EQ((std::vector<std::string>{"abc"}), list.GetPatterns());
}

TEST_F(UrlListTest, LegacyCodePagesInFtpAndQueryParts) {
  KxQRMSvrIniParameters::setLanguage(1);  // de: CP1252
  KxUrlList::SetMatchMode(KxUrlList::COMPARE_LOOSE);
  KxUrlList list;
  list.AddUrl(KxUrl("ftp://h/caf\xC3\xA9"));
  // %E9 is e with an acute accent in CP1252; the request's path is converted to UTF-8 and becomes
  // the bytes C3 A9 of the entry.
  EXPECT_TRUE(list.Find(KxUrl("ftp://h/caf%E9")));
  KxUrlList::SetMatchMode(KxUrlList::COMPARE_STRICT);

  KxQRMSvrIniParameters::setLanguage(2);  // ja: Shift-JIS
  KxYesList yes(L"ja");
  yes.AddUrl(L"http://h/s?q=\u65E5\u672C");
  yes.AddUrl(L"plain.example/");
  EXPECT_TRUE(yes.GetUrlList().Find(KxUrl("http://h/s?q=%93%FA%96%7B")));
  EXPECT_EQ("*://plain.example/", yes.GetUrlList().GetUrls().back().getEscapedUrl());
}

class ModeService : public kxtest::FakePolicyService {
 public:
  // Value and code are set separately, so a row can return 1 together with an error; the mode
  // expected then is strict.
  KxErrorCode GetValue(const KxWString& path, KxWString& value) override {
    Record("GetValue " + makeString(path));
    value = m_value;
    return m_code;
  }
  KxWString m_value;
  KxErrorCode m_code = 0;
};

TEST_F(UrlListTest, YesListModeFollowsTheSetting) {
  ModeService service;
  kxtest::FakeService<KxPolicyServiceBase> fake(&service);
  struct {
    const wchar_t* value;
    KxErrorCode code;
    KxUrlList::Mode mode;
  } cases[] = {{L"1", 0, KxUrlList::COMPARE_LOOSE},  {L"0", 0, KxUrlList::COMPARE_STRICT},
               {L"01", 0, KxUrlList::COMPARE_STRICT}, {L"true", 0, KxUrlList::COMPARE_STRICT},
               {L" 1", 0, KxUrlList::COMPARE_STRICT}, {L"", 0, KxUrlList::COMPARE_STRICT},
               {L"1", KX_PS_NO_VALUE, KxUrlList::COMPARE_STRICT}};
  KxYesListCache cache;
  for (const auto& c : cases) {
    SCOPED_TRACE(makeString(c.value));
    service.m_value = c.value;
    service.m_code = c.code;
    // Starts from the opposite mode, so a notification that changes nothing fails the row.
    KxUrlList::SetMatchMode(c.mode == KxUrlList::COMPARE_LOOSE ? KxUrlList::COMPARE_STRICT : KxUrlList::COMPARE_LOOSE);
    service.Notify(L"/QRMServer/Global/Policy/YesListMode", nullptr);
    EXPECT_EQ(c.mode, KxUrlList::GetMatchMode());
  }
  service.m_value = L"1";
  service.m_code = 0;
  cache.ConnectionChanged(KxRemoteObject::CONNECTION_LOST);
  EXPECT_EQ(KxUrlList::COMPARE_STRICT, KxUrlList::GetMatchMode());
  // Reconnecting alone, with no notification, has to read the setting again and bring back loose
  // mode.
  cache.ConnectionChanged(KxRemoteObject::CONNECTED);
  EXPECT_EQ(KxUrlList::COMPARE_LOOSE, KxUrlList::GetMatchMode());
}

}  // namespace
