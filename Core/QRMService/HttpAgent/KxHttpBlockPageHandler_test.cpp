#include "KxHttpBlockPageHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "EventLogCapture.h"
#include "FakeClock.h"
#include "KxBase64Decoder.h"
#include "KxBlockPageKit.h"
#include "KxBlockServerConfig.h"
#include "KxCategoryAgent.h"
#include "KxFileTypes.h"
#include "KxHttpPolicyTestSupport.h"
#include "KxCgi.h"
#include "KxPolicyAgent.h"
#include "KxPolicyAgentKit.h"
#include "KxQRMSvrIniParameters.h"
#include "KxQuotaData_Test.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ReverseDnsCache.h"
#include "ScopedResolver.h"
#include "ScopedSingleton.h"
#include "TempCwd.h"

namespace {

// Workstation names are cached process-wide.
const kxtest::ResetHook g_reverseDnsReset("ReverseDnsCache", [] { ReverseDnsCache::Itself().Clear(); });

using kxtest::BlockEntryBuilder;
using kxtest::FakeBlockPageRequest;

// Category names by number; a hook may run while a name is read.
class NamedCategories : public cKXCatManager {
 public:
  NamedCategories() : cKXCatManager(0) {}
  // The hook runs before the lookup, so a test can change shared state in the middle of a page,
  // while the engine is resolving a token. A number that is not in the map gives an empty name,
  // and the language argument is ignored.
  void getCategoryName(std::string& out, KX_CATEGORY_NUMBER number, KX_CATEGORY_LANG) const override {
    if (m_onRead) m_onRead();
    auto it = m_names.find(number);
    out = it == m_names.end() ? std::string() : it->second;
  }
  std::map<KX_CATEGORY_NUMBER, std::string> m_names{{66, "Gambling"}, {67, "Shopping"}};
  std::function<void()> m_onRead;
};

// The policy agent's answers the texts ask for.
class TextPolicyAgent : public KxPolicyAgent {
 public:
  // Whatever the user and address, the answer is the fixed number of seconds; the page shows
  // minutes.
  KxUInt32 getUserAccountOverrideTimeout(const KxUser&, const KxInetAddress&) override { return m_overrideSeconds; }
  // Both time queries ignore their arguments and return a preset period, so a test can tell from
  // the text which of the two the engine used.
  KxTimePeriod getNextOkTime(const KxUser&, const KxInetAddress&, const std::vector<cKXCategory>&, const KxUrl&,
                             KxDisposition&, int, const KxTime&) override {
    return m_next;
  }
  KxTimePeriod getNextPromptFreeTime(const KxUser&, const KxInetAddress&, const std::vector<cKXCategory>&,
                                     const KxUrl&, KxDisposition&, int, const KxTime&) override {
    return m_promptFree;
  }
  KxUInt32 m_overrideSeconds = 0;
  // The value {0, 0, 0, -1} stands for no such time in the coming week, so a test that sets
  // nothing gets a policy that never permits the site.
  KxTimePeriod m_next{0, 0, 0, -1};
  KxTimePeriod m_promptFree{0, 0, 0, -1};
};

class BlockPageEngineTest : public ::testing::Test {
 protected:
  // No page is loaded here: the standard tree is only written to disk, and each test loads the
  // language it needs. The engine is emptied first, so pages, counters and the href scanner's
  // state cannot come from an earlier test.
  void SetUp() override {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
    KxBlockMap::Itself().Clear();
    Engine().ResetForTests();
    m_tree.WriteStandard();
  }
  // Entries may have been built with the address of m_names, a fixture member. GoogleTest calls
  // TearDown before the fixture is destroyed, so the map is emptied while that object still
  // exists.
  void TearDown() override {
    KxBlockMap::Itself().Clear();
    Engine().ResetForTests();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  static KxHttpBlockPageHandler& Engine() { return KxHttpBlockPageHandler::Itself(); }

  // Renders whatever is loaded at the moment and returns the bytes written. The headers matter
  // only to tests that ask for WML through Accept.
  std::string Render(const std::string& key, const std::string& query, const std::vector<std::string>& headers = {}) {
    FakeBlockPageRequest request(query, headers);
    return kxtest::Written([&](KxBStream& s) { Engine().sendPageParts(key, request.Get(), s); });
  }
  // `text` as the "block" page, rendered for entry `id`.
  std::string RenderTemplate(const std::string& text, unsigned long id) {
    // The Custom directory is searched before Default, so this file hides the standard block page.
    // Loading again reads every page, the message file and the character set, and makes "en" the
    // current language, so a test that needs another language must not go through this helper.
    m_tree.Write("en", "Custom", "block.html", text);
    Engine().loadBlockPageFiles("en");
    return Render("block", "kx-session=" + std::to_string(id));
  }

  // Must stay above m_tree: members are initialised in declaration order, and m_tree is built from
  // this directory's path.
  kxtest::TempCwd m_dir;
  kxtest::BlockPageTree m_tree{m_dir.path()};
  NamedCategories m_names;
};

// The workstation name comes from the reverse DNS cache, asked before the
// engine's lock: a slow reverse lookup holds only its own page, and a name
// once found is not asked again.
TEST_F(BlockPageEngineTest, AHeldReverseLookupDelaysOnlyItsOwnPage) {
  kxnettest::ScopedResolver resolver;
  resolver.AddReverse("10.1.2.3", "slow.example.com");
  resolver.AddReverse("10.9.9.9", "quick.example.com");
  m_tree.Write("en", "Custom", "block.html", "$*KX_WORKSTATION*$");
  Engine().loadBlockPageFiles("en");
  const std::string slow = "kx-session=" + std::to_string(BlockEntryBuilder().Add());
  const std::string quick =
      "kx-session=" + std::to_string(BlockEntryBuilder().Address(KxInetAddress("10.9.9.9")).Add());
  resolver.Hold("10.1.2.3");
  auto slowPage = std::async(std::launch::async, [&] { return Render("block", slow); });
  // Waits until the slow page is really inside its lookup. Without this the quick page could
  // finish before the slow one had started, and the test would show nothing about the lock.
  ASSERT_TRUE(resolver.WaitForWaiting("10.1.2.3", 1));
  auto quickPage = std::async(std::launch::async, [&] { return Render("block", quick); });
  // The result is stored rather than asserted, so that the Release below runs in either case. A
  // future from std::async waits for its task when destroyed, so leaving early with the lookup
  // still held could hang the test.
  const bool quickDone = quickPage.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  resolver.Release("10.1.2.3");
  EXPECT_TRUE(quickDone) << "the other page waited for the held lookup";
  // Only the first label of the host name is written: "quick.example.com" gives "quick".
  EXPECT_EQ(quickPage.get(), "quick");
  EXPECT_EQ(slowPage.get(), "slow");
  // This third render is answered from the cache, which is why the lookup count below is still 1.
  EXPECT_EQ(Render("block", slow), "slow");
  EXPECT_EQ(1u, resolver.Lookups("10.1.2.3"));
}

TEST_F(BlockPageEngineTest, TemplatesSplitAtDollarSigns) {
  typedef std::vector<std::string> Parts;
  // In the first case "a$" keeps its dollar because no token follows it, while the dollar after
  // "b" opens "*KX_URL*" and disappears, as does the closing one. In the second, two tokens stand
  // side by side, and the empty parts are the literal text before each of them. Text that ends in
  // a dollar ends in an empty part.
  const std::vector<std::pair<std::string, Parts>> cases{
      {"a$b$*KX_URL*$c", {"a$", "b", "*KX_URL*", "c"}},
      {"x$$*KX_DATE*$$*KX_URL*$y", {"x$", "", "*KX_DATE*", "", "*KX_URL*", "y"}},
      {"plain", {"plain"}},
      {"ends$", {"ends$", ""}},
      {"$*KX_ABCD$z", {"", "*KX_ABCD", "z"}},  // a token without its closing '*' still swallows its '$'
  };
  for (const auto& [text, parts] : cases) {
    EXPECT_EQ(KxHttpBlockPageHandler::KxBlockPageFile::Split(text), parts) << text;
  }
}

TEST_F(BlockPageEngineTest, PagesComeFromCustomThenDefaultThenEnglish) {
  kxtest::EventLogCapture events;
  Engine().loadBlockPageFiles("de");
  // The last part is empty because the template ends with the token's closing dollar.
  EXPECT_EQ(Engine().GetPartsForTests("master"), (std::vector<std::string>{"custom master:", "*KX_SESSIONID*", ""}));
  // The three pages come from different places in the search order: the master page from a Custom
  // directory, the block page from the German files, and moreInfo from the fallback.
  EXPECT_EQ(Engine().GetPartsForTests("block").front(), "de block:");
  EXPECT_EQ(Engine().GetPartsForTests("moreInfo").front(), "moreInfo.html:");
  EXPECT_EQ(Engine().GetMessageFile().Get(29), "de-M29");
  EXPECT_FALSE(events.HasEvent(KxHttpBlockPageHandler::ERR_HTTP_AGENT_MISSING_BLOCK_PAGE));
  EXPECT_EQ(Engine().GetCurrentLanguage(), "de");

  // A page found nowhere keeps what it held; a missing message file keeps the texts.
  m_tree.Remove("en", "Default", "continueFrame.html");
  m_tree.Remove("en", "Default", "messagefile.txt");
  m_tree.Remove("de", "Default", "messagefile.txt");
  // The engine still holds what the "de" load left, so this second load shows what survives when a
  // file is missing. "continueFrame" and message 29 keep their old contents, while "block", which
  // is found, changes from the German text to "block.html:".
  Engine().loadBlockPageFiles("en");
  EXPECT_EQ(events.ArgsOf(KxHttpBlockPageHandler::ERR_HTTP_AGENT_MISSING_BLOCK_PAGE), "continueFrame.html");
  EXPECT_TRUE(events.HasEvent(KxHttpBlockPageHandler::ERR_HTTP_AGENT_MISSING_BLOCK_PAGE, 0x14B8000));
  EXPECT_EQ(events.ArgsOf(KxHttpBlockPageHandler::ERR_HTTP_AGENT_MISSING_MESSAGE_FILE), "messagefile.txt");
  EXPECT_EQ(Engine().GetPartsForTests("continueFrame").front(), "continueFrame.html:");
  EXPECT_EQ(Engine().GetPartsForTests("block").front(), "block.html:");
  EXPECT_EQ(Engine().GetMessageFile().Get(29), "de-M29");
}

TEST_F(BlockPageEngineTest, CharacterSetComesFromTheMasterPage) {
  // The value starts after any blanks, equals signs and an opening quote, and ends at the next
  // quote: "charset = = EUC-JP" followed by a quote gives "EUC-JP". The last row is loaded after a
  // page that named a set, so it also shows that the engine returns to "UTF8" instead of keeping
  // the previous value.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">", "iso-8859-1"},
      {"<meta charset=\"utf-8\">", "utf-8"},
      {"<meta charset = = EUC-JP\">", "EUC-JP"},
      {"<html>no set named</html>", "UTF8"},
  };
  for (const auto& [text, charset] : cases) {
    m_tree.Write("en", "Custom", "master.html", text + "$*KX_URL*$");
    Engine().loadBlockPageFiles("en");
    EXPECT_EQ(Engine().getBlockPageCharSet(), charset) << text;
  }
}

TEST_F(BlockPageEngineTest, SessionErrorsAndUnknownPages) {
  Engine().loadBlockPageFiles("en");
  kxtest::LogCapture log("FilteringService.BlockPages");
  // "abc" has no digits, so the id is 0 and the answer is a bare line of text. The id 42 below is
  // well formed but has no entry, so it gets a whole HTML document with message 31 under the title
  // from message 29, still without a status line.
  EXPECT_EQ(Render("block", "kx-session=abc"), "Invalid request");
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "blockEntryId == 0"));
  EXPECT_EQ(Render("block", "kx-session=42"),
"<!DOCTYPE html>\r\n<html>\r\n<head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF8\">\r\n"
      "<title>M29</title>\r\n</head>\r\n<body>\r\n<h1>M31</h1>\r\n</body>\r\n</html>\r\n");
  EXPECT_EQ(Engine().TotalErrors(), 2u);
  const unsigned long id = BlockEntryBuilder().Add();
  // A key that was never loaded writes nothing, yet the call counts: the two failed renders and
  // this one make the 3 requests expected below.
  EXPECT_EQ(Render("never-loaded", "kx-session=" + std::to_string(id)), "");
  EXPECT_EQ(Engine().TotalRequests(), 3u);

  // The error page is a whole answer; WML only when allowed.
  FakeBlockPageRequest wml("", {"Accept: text/vnd.wap.wml"});
  // The request accepts WML, but the setting that allows non-HTML pages is off, so the answer is
  // HTML. The same request is sent again after the ini file turns the setting on.
  const std::string html = kxtest::Written([&](KxBStream& s) { Engine().GetErrorPage(wml.Get(), s, 30); });
  // Calling rfind with position 0 can match only at the very start, so comparing with 0 is a
  // "starts with" test.
  EXPECT_EQ(html.rfind("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<!DOCTYPE html>", 0), 0u) << html;
  EXPECT_NE(html.find("<h1>M30</h1>"), std::string::npos);
  kxtest::WriteIni("qrmserver.ini", {{"KestrionServer", {{"AllowNonHTMLBlockPage", "true"}}}});
  KxQRMSvrIniParameters("qrmserver.ini").readIniFile();
  const std::string card = kxtest::Written([&](KxBStream& s) { Engine().GetErrorPage(wml.Get(), s, 30); });
  EXPECT_EQ(card.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\n\r\n<?xml version=\"1.0\"?>\n", 0), 0u);
  EXPECT_NE(card.find("<card id=\"c1\" title=\"M29\"><p>\nM30\n</p>\n</card>\n</wml>"), std::string::npos) << card;
}

TEST_F(BlockPageEngineTest, TokensWriteTheirValuesEscaped) {
  kxnettest::ScopedResolver resolver;
  resolver.AddReverse("10.1.2.3", "<b>x.example.com");
  const std::string longUrl = "http://e.com/" + std::string(187, 'a');  // 200 characters
  struct Row {
    std::string name;
    std::function<void(BlockEntryBuilder&)> build;
    std::string text;
    std::string expected;
  };
  // The 200-character address is broken by blanks into pieces of 80, 79 and 41 characters, so the
  // first piece is one longer than the next; 79 characters stay whole. A user without a directory
  // path has no domain, and the client address is written in place of the name. An unknown token
  // loses its dollars and stays as text. Risk level 2 reads message 71 + 2 - 1 = 72, and level 0
  // has no text. In the last row the same address is percent-escaped inside the href and
  // HTML-escaped outside it.
  const std::vector<Row> rows{
      {"long url wraps", [&](BlockEntryBuilder& b) { b.Url(longUrl); }, "$*KX_URL*$",
       longUrl.substr(0, 80) + " " + longUrl.substr(80, 79) + " " + longUrl.substr(159)},
      {"79 characters", [&](BlockEntryBuilder& b) { b.Url(longUrl.substr(0, 79)); }, "$*KX_URL*$", longUrl.substr(0, 79)},
      {"markup", [](BlockEntryBuilder& b) { b.Url("http://e.com/<a&b>"); }, "$*KX_URL*$",
       "http://e.com/&lt;a&amp;b&gt;"},
      {"quote", [](BlockEntryBuilder& b) { b.Url("http://e.com/\"x'"); }, "$*KX_URL*$", "http://e.com/&quot;x&#39;"},
      {"decoded", [](BlockEntryBuilder& b) { b.Url("http://e.com/a%20b+c"); }, "$*KX_URL*$", "http://e.com/a b c"},
      {"directory user", [](BlockEntryBuilder& b) { b.User("LDAP://o=acme/ou=sales/cn=ann"); },
       "$*KX_USERDOMAIN*$|$*KX_USERNAME*$", "o=acme/ou=sales|cn=ann"},
      {"plain user", [](BlockEntryBuilder& b) { b.User("ann"); }, "[$*KX_USERDOMAIN*$]$*KX_USERNAME*$", "[]10.1.2.3"},
      {"workstation", [](BlockEntryBuilder&) {}, "$*KX_WORKSTATION*$", "&lt;b&gt;x"},
      {"ipv6 address", [](BlockEntryBuilder& b) { b.Address(KxInetAddress("2001:db8::7")); }, "$*KX_IPADDR*$",
       "2001:db8::7"},
      {"cloud names", [](BlockEntryBuilder& b) {
         // The name would close an attribute and open an element if it were written raw. The type
         // name on the next line shows a second rule: underscores become blanks.
         b.Disposition().SetCloudAppName("\"><script>");
         b.Disposition().SetCloudAppTypeName("file_sharing");
       },
       "$*KX_CASB_APP*$|$*KX_CASB_APPTYPE*$", "&quot;&gt;&lt;script&gt;|file sharing"},
      {"unknown token", [](BlockEntryBuilder&) {}, "a$*KX_FOO*$b", "a*KX_FOO*b"},
      {"category", [&](BlockEntryBuilder& b) { b.Category(66, cKXCategory::CAT_DATABASE, &m_names); },
       "$*KX_CATEGORY*$=$*KX_CATEGORYID*$", "Gambling=66"},
      {"protocol category", [](BlockEntryBuilder& b) { b.Category(KxCategoryAgent::s_protocolCatNumber).Url("ftp://f.org/x"); },
       "$*KX_CATEGORY*$", "ftp"},
      {"principal categories", [&](BlockEntryBuilder& b) {
         cKXCategory rt(67, 0, &m_names, 0, 0), none(66, 0, &m_names, 0, 0);
         rt.setReason(cKXCategory::CAT_REALTIME);
         // Category 66 is the entry's own and 67 stands in the second list with a real-time
         // reason, so each token has to pick a different one.
         b.Category(66, cKXCategory::CAT_DATABASE, &m_names).Categories({}, {rt});
       },
       "$*KX_REALTIME_CATEGORY*$|$*KX_STATIC_CATEGORY*$", "Shopping|Gambling"},
      {"no real-time category", [&](BlockEntryBuilder& b) { b.Category(66, cKXCategory::CAT_NONE, &m_names); },
       "$*KX_REALTIME_CATEGORY*$|$*KX_STATIC_CATEGORY*$", "None|None"},
      {"flags", [](BlockEntryBuilder& b) { b.Disposition().SetIsSecurityRisk(true); }, "$*KX_ISSECURITY*$|$*KX_CASB_IS_BLOCK*$",
       "true|false"},
      {"risk level 0", [](BlockEntryBuilder&) {}, "[$*KX_CASB_RISKLEVEL*$]$*KX_CASB_RISKLEVEL_ID*$", "[]0"},
      {"risk level 2", [](BlockEntryBuilder& b) { b.Disposition().SetCloudAppRiskLevel(2); },
       "[$*KX_CASB_RISKLEVEL*$]$*KX_CASB_RISKLEVEL_ID*$", "[M72]2"},
      {"href escapes", [](BlockEntryBuilder& b) { b.Url("http://e.com/a b"); },
       "<a href=\"$*KX_URL*$\">$*KX_URL*$</a>", "<a href=\"http%3A%2F%2Fe%2Ecom%2Fa%20b\">http://e.com/a b</a>"},
  };
  Engine().loadBlockPageFiles("en");
  for (const Row& row : rows) {
    // A fresh builder for each row keeps one row's settings out of the next. The row must be
    // applied before Add, which puts the entry in the map and returns its id.
    BlockEntryBuilder b;
    row.build(b);
    EXPECT_EQ(RenderTemplate(row.text, b.Add()), row.expected) << row.name;
  }
}

TEST_F(BlockPageEngineTest, SessionIdIsWrittenWholeAndFindsItsEntry) {
  // Links carry all 64 bits: a page must not cut the id to fewer.
  const unsigned long id = BlockEntryBuilder().AddWithId(0xFFFFFFFF85000001ul);
  // The id has its top bit set, so cutting it to 32 bits or printing it as signed would give a
  // different number. The test needs a platform where unsigned long has 64 bits.
  EXPECT_EQ(RenderTemplate("$*KX_SESSIONID*$", id), "18446744071645954049");
  Engine().loadBlockPageFiles("en");
  // All three spellings name one id. As with strtoul, a minus sign wraps around: 2^64 - 2063597567
  // = 18446744071645954049. The last query decodes to a blank and a plus sign before the digits.
  for (const char* query : {"kx-session=-2063597567", "kx-session=18446744071645954049",
                            "kx-session=%20%2B18446744071645954049"}) {
    EXPECT_EQ(Render("block", query), "18446744071645954049") << query;
  }
}

TEST_F(BlockPageEngineTest, OffersShowAndHideSections) {
  const std::string sections =
      "$*KX_CONTINUELINK-BEGIN*$C$*KX_CONTINUELINK-END*$|$*KX_QUOTALINK-BEGIN*$Q$*KX_QUOTALINK-END*$|"
      "$*KX_PASSWORDOVERRIDE-BEGIN*$P$*KX_PASSWORDOVERRIDE-END*$|$*KX_USERACCOUNTOVERRIDE-BEGIN*$A"
      "$*KX_USERACCOUNTOVERRIDE-END*$|$*KX_BLOCKFRAME-BEGIN*$F$*KX_BLOCKFRAME-END*$";
  const std::string hide = "\r\n<!--\r\n", end = "\r\n-->\r\n";
  // Hidden sections stay in the output inside an HTML comment, so finding the letter is not
  // enough. The test looks backwards from it: the section is shown when no comment was opened
  // before it, or when the last one opened has already been closed.
  auto shown = [&](const std::string& text, char section) {
    // A section is shown when its letter is not inside a comment.
    const std::size_t at = text.find(std::string(1, section) + (section == 'P' ? "\r\n" : ""));
    const std::size_t open = text.rfind("<!--", at);
    const std::size_t close = text.rfind("-->", at);
    return open == std::string::npos || (close != std::string::npos && close > open);
  };
  struct Row {
    KxPolicyDefs::KxBlockingMode mode;
    KxDisposition::eDisposition code;
    bool password, account;
    std::string shownSections;
  };
  // Continue mode offers the continue link for a category block but not for a file type block. A
  // cloud application block offers neither override even though both are set. In these rows the
  // block frame appears exactly where neither continue nor quota is offered.
  const std::vector<Row> rows{
      {KxPolicyDefs::CONTINUE, KxDisposition::CATEGORY_BLOCKED, false, false, "C"},
      {KxPolicyDefs::CONTINUE, KxDisposition::FILE_TYPE_BLOCKED, false, false, "F"},
      {KxPolicyDefs::QUOTA, KxDisposition::CATEGORY_BLOCKED, true, true, "QPA"},
      {KxPolicyDefs::CONTINUE, KxDisposition::CLOUD_APPLICATION_BLOCKED, true, true, "F"},
      {KxPolicyDefs::BLOCK, KxDisposition::CATEGORY_BLOCKED, false, true, "AF"},
  };
  Engine().loadBlockPageFiles("en");
  for (const Row& row : rows) {
    const unsigned long id = BlockEntryBuilder().Mode(row.mode).Code(row.code).Overrides(row.password, row.account).Add();
    const std::string text = RenderTemplate(sections, id);
    // Every letter is checked in both directions, so a section that appears without being listed
    // fails as well as one that is missing.
    for (char s : std::string("CQPAF")) {
      EXPECT_EQ(shown(text, s), row.shownSections.find(s) != std::string::npos)
          << "mode " << row.mode << " code " << row.code << " section " << s << "\n" << text;
    }
    // An offered password section is framed by messages 45 and 46, with message 47 after them as
    // the text for browsers that cannot use it.
    if (row.password && row.code != KxDisposition::CLOUD_APPLICATION_BLOCKED) {
      EXPECT_NE(text.find("\r\nM45\r\nP\r\nM46\r\n\r\nM47\r\n"), std::string::npos) << text;
    }
  }
  (void)hide;
  (void)end;
}

TEST_F(BlockPageEngineTest, ParameterDataAndFollowUpLinks) {
  KxQRMSvrIniParameters::setServerNamesForTests("bp.example", "db.example", "info.example");
  const unsigned long cont = BlockEntryBuilder().Mode(KxPolicyDefs::CONTINUE).Category(66).Add();
  const unsigned long file =
      BlockEntryBuilder().Mode(KxPolicyDefs::CONTINUE).Code(KxDisposition::FILE_TYPE_BLOCKED).Category(66).Add();
  const unsigned long cloud = BlockEntryBuilder().Code(KxDisposition::CLOUD_APPLICATION_BLOCKED).Add();
  // The parameter data is URL-escaped first and base64-encoded second, so it is undone in the
  // opposite order.
  auto decoded = [](const std::string& text) {
    std::string plain, unescaped;
    if (!KxBase64Decoder::decode(text, plain)) return std::string("<not base64>");
    return KxCgi::unescapeString(plain, unescaped);
  };
  const std::string id = std::to_string(cont);
  EXPECT_EQ(decoded(RenderTemplate("$*KX_CONTINUECGIDATA*$", cont)),
            "kx-session=" + id + "&kx-continue-enabled=1&kx-userip=10.1.2.3&kx-cat=66");
  // The file type block is also in continue mode, but its data lacks "kx-continue-enabled=1", in
  // line with the page not offering to continue.
  EXPECT_EQ(decoded(RenderTemplate("$*KX_CONTINUECGIDATA*$", file)),
            "kx-session=" + std::to_string(file) + "&kx-userip=10.1.2.3&kx-cat=66");
  // Within one page each quota token adds the client address again, so the second token carries it
  // twice. A new render starts afresh: the more-information data below has it once.
  const std::string twice = RenderTemplate("$*KX_QUOTACGIDATA*$|$*KX_QUOTACGIDATA*$", cont);
  const std::size_t bar = twice.find('|');
  EXPECT_EQ(decoded(twice.substr(bar + 1)), "kx-session=" + id + "&kx-userip=10.1.2.3&kx-userip=10.1.2.3");
  EXPECT_EQ(decoded(RenderTemplate("$*KX_MOREINFOCGIDATA*$", cont)),
            "kx-session=" + id + "&kx-userip=10.1.2.3&kx-cat=66&kx-reason=1025");

  const std::string base = "http://bp.example:15871";
  // The link stops after "kx-session=", so the template has to put the session id behind it. A
  // cloud application block leads to a page of its own here, but the after-work link does not
  // change with the kind of block.
  EXPECT_EQ(RenderTemplate("$*KX_BLOCKMESSAGE_PAGE*$", cont), base + "/cgi-bin/block_message.cgi?kx-session=");
  EXPECT_EQ(RenderTemplate("$*KX_BLOCKMESSAGE_PAGE*$", cloud), base + "/cgi-bin/casb-block.cgi?kx-session=");
  EXPECT_EQ(RenderTemplate("$*KX_AFTERWORK_PAGE*$", cloud), base + "/cgi-bin/blockOptions.cgi?kx-session=");
}

TEST_F(BlockPageEngineTest, QuotaFrameSizeAndOverrideTime) {
  kxtest::KitQuotaAgent quota;
  kxtest::ScopedSingleton<KxQuotaAgent> quotaSlot(&quota);
  static_cast<KxQuotaData_Test*>(quota.getQuotaDataContainer().Get())->SetIntervalTime(30);
  TextPolicyAgent policy;
  kxtest::ScopedSingleton<KxPolicyAgent> policySlot(&policy);
  const unsigned long id = BlockEntryBuilder().Overrides(false, true).Add();
  const std::string quotaTokens = "$*KX_QUOTATIME*$|$*KX_QUOTAINTERVALTIME*$|[$*KX_QUOTABUTTONSTATE*$]";
  // The tokens go into the "quotaFrame" page because rendering that page is what refreshes the
  // remaining minutes.
  m_tree.Write("en", "Custom", "quotaFrame.html", quotaTokens);
  Engine().loadBlockPageFiles("en");
  struct Row {
    short left;
    std::string expected;
  };
  // The interval shown is the smaller of the configured 30 and the minutes left: 45 left gives 30,
  // 20 left gives 20. A negative remainder is written as 0, and at 0 the button is disabled.
  for (const Row& row : std::vector<Row>{{45, "45|30|[]"}, {20, "20|20|[]"}, {-5, "0|0|[DISABLED onclick=\"return false\"]"},
                                         {0, "0|0|[DISABLED onclick=\"return false\"]"}}) {
    quota.m_available = row.left;
    EXPECT_EQ(Render("quotaFrame", "kx-session=" + std::to_string(id)), row.expected) << row.left;
  }
  // Other pages keep the last quota page's value.
  quota.m_available = 45;
  // Although 45 minutes are available now, the block page writes the 0 left by the last quotaFrame
  // render.
  EXPECT_EQ(RenderTemplate(quotaTokens, id), "0|0|[DISABLED onclick=\"return false\"]");

  policy.m_overrideSeconds = 119;
  // 119 seconds are 1 whole minute; the remainder is dropped.
  EXPECT_EQ(RenderTemplate("[$*KX_USERACCOUNTOVERRIDE-TIME*$]", id), "[1]");
  kxtest::LogCapture log("FilteringService.BlockPages");
  // Without a client address the timeout is not written at all, though the policy agent would
  // still answer 119. The page goes on, so the brackets remain, and the problem shows only in the
  // log.
  const unsigned long any = BlockEntryBuilder().Overrides(false, true).Address(KxInetAddress()).Add();
  EXPECT_EQ(RenderTemplate("[$*KX_USERACCOUNTOVERRIDE-TIME*$]", any), "[]");
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Bad IP Address while getting user account override time"));
  EXPECT_TRUE(log.Has(kstr::diag::LV_WARN, "Exception : Timeout not retrieved"));
}

TEST_F(BlockPageEngineTest, FrameSizeFollowsTheCustomPageSettings) {
  kxtest::ScriptedBlockMsgConfig scripted;
  kxtest::FakeService<KxBlockMsgConfigBase> service(&scripted);
  HttpBlockMsgConfig_wt settings;
  settings.httpUseDefault = false;
  settings.httpUrl = L"http://custom.example/block";
  scripted.Set(settings);
  KxBlockServerConfig config;
  config.SetYourself();
  kxtest::EventLogCapture events;
  // The custom address set for HTTP enlarges the top frame for "http" and "https" alike, while
  // "ftp" and "gopher" keep the default size. An unknown protocol writes nothing and raises an
  // application event.
  for (const auto& [protocol, expected] : std::vector<std::pair<std::string, std::string>>{
           {"http", "65%"}, {"https", "65%"}, {"ftp", "35%"}, {"gopher", "35%"}, {"ws", ""}}) {
    EXPECT_EQ(RenderTemplate("$*KX_TOPFRAMESIZE*$", BlockEntryBuilder().Protocol(protocol).Add()), expected)
        << protocol;
  }
  EXPECT_EQ(events.ArgsOf(KxHttpBlockPageHandler::KX_MSG_GENERIC), "Protocol request unknown");
}

TEST_F(BlockPageEngineTest, BlockReasonsAndMoreInformation) {
  KxFileTypes::Instance().Clear();
  struct Row {
    std::string name;
    std::function<void(BlockEntryBuilder&)> build;
    std::string token;
    std::string expected;
  };
  // A keyword block names both the category and the keyword. The measured bandwidth of 130 is
  // shown as 100, beside the first of the two limits, 40. A static reason is read from message 51
  // plus the reason number, so reason 9 gives message 60, while 0 and 12 both give message 51.
  const std::vector<Row> rows{
      {"category", [&](BlockEntryBuilder& b) { b.Category(66, 1, &m_names); }, "BLOCKREASON", "M1[Gambling]"},
      {"keyword", [&](BlockEntryBuilder& b) {
         b.Category(66, 1, &m_names).Code(KxDisposition::KEYWORD_BLOCKED).Disposition().SetKeyword("poker<>");
       },
       "BLOCKREASON", "M1[Gambling] M2[poker&lt;&gt;]"},
      {"name holding the placeholder", [&](BlockEntryBuilder& b) {
         // The category's name is itself the placeholder. If inserted values were scanned again,
         // it would be replaced over and over, so the expected text has it once, escaped.
         m_names.m_names[70] = "<CATEGORY>";
         b.Category(70, 1, &m_names);
       },
       "BLOCKREASON", "M1[&lt;CATEGORY&gt;]"},
      {"always", [](BlockEntryBuilder& b) { b.Code(KxDisposition::ALWAYS_BLOCKED); }, "BLOCKREASON", "M3"},
      {"protocol", [](BlockEntryBuilder& b) { b.Code(KxDisposition::PROTO_BLOCKED).Url("ftp://f.org/"); },
       "BLOCKREASON", "M43[ftp]"},
      {"network bandwidth", [&](BlockEntryBuilder& b) {
         b.Category(66, 1, &m_names).Code(KxDisposition::NETWORK_BANDWIDTH_BLOCKED).Bandwidth(40, 20);
         b.Disposition().SetNetworkBandwidth(130);
       },
       "BLOCKREASON|MOREINFO", "M1[Gambling] M39[M44]|M41[100|40]"},
      {"file type code 0", [&](BlockEntryBuilder& b) { b.Category(66, 1, &m_names).Code(KxDisposition::FILE_TYPE_BLOCKED); },
       "BLOCKREASON", "M1[Gambling] M38[]"},
      {"policy exception", [](BlockEntryBuilder& b) { b.Code(KxDisposition::BLOCKED_BY_POLICY_EXCEPTION); },
       "BLOCKREASON|MOREINFO", "M67|M67\r\n"},
      {"cloud", [](BlockEntryBuilder& b) { b.Code(KxDisposition::CLOUD_APPLICATION_BLOCKED); }, "BLOCKREASON|MOREINFO",
       "M69|M70\r\n"},
      {"reason none", [](BlockEntryBuilder& b) { b.Category(66, 0); }, "STATIC_BLOCKREASON", "M51"},
      {"reason 12", [](BlockEntryBuilder& b) { b.Category(66, 12); }, "STATIC_BLOCKREASON", "M51"},
      {"reason real time", [](BlockEntryBuilder& b) { b.Category(66, 9); }, "STATIC_BLOCKREASON", "M60"},
      {"password override", [](BlockEntryBuilder& b) { b.Overrides(true, false); }, "MOREINFO", "M7\r\n"},
      {"never permitted", [](BlockEntryBuilder&) {}, "MOREINFO", "M9\r\n"},
  };
  TextPolicyAgent policy;
  kxtest::ScopedSingleton<KxPolicyAgent> policySlot(&policy);
  for (const Row& row : rows) {
    BlockEntryBuilder b;
    row.build(b);
    std::string text, rest = row.token;
    // Turns each name of the row into a token and keeps the bars: "BLOCKREASON|MOREINFO" becomes
    // "$*KX_BLOCKREASON*$|$*KX_MOREINFO*$". The loop ends after the name that has no bar behind
    // it.
    while (!rest.empty()) {
      const std::size_t bar = rest.find('|');
      text += (text.empty() ? "" : "|") + std::string("$*KX_") + rest.substr(0, bar) + "*$";
      rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
    }
    EXPECT_EQ(RenderTemplate(text, b.Add()), row.expected) << row.name;
  }
  // WML pages leave the password line out.
  kxtest::WriteIni("qrmserver.ini", {{"KestrionServer", {{"AllowNonHTMLBlockPage", "true"}}}});
  KxQRMSvrIniParameters("qrmserver.ini").readIniFile();
  m_tree.Write("en", "Custom", "block.html", "[$*KX_MOREINFO*$]");
  Engine().loadBlockPageFiles("en");
  const unsigned long id = BlockEntryBuilder().Overrides(true, false).Add();
  // The same kind of entry gave "M7" and a line break on an HTML page. Render is called directly
  // because RenderTemplate cannot send the Accept header.
  EXPECT_EQ(Render("block", "kx-session=" + std::to_string(id), {"Accept: text/vnd.wap.wml"}), "[]");
}

TEST_F(BlockPageEngineTest, AvailabilityNamesTheNextPermittedDay) {
  kxtest::FakeClock clock(1796976000);  // Friday 2026-12-11 08:00 UTC
  const char* saved = std::setlocale(LC_ALL, nullptr);
  // The pointer from setlocale may be overwritten by the next call, so the name is copied before
  // the locale changes; it is needed for the restore at the end.
  const std::string previous = saved != nullptr ? saved : "C";
  std::setlocale(LC_ALL, "C.UTF-8");
  TextPolicyAgent policy;
  kxtest::ScopedSingleton<KxPolicyAgent> policySlot(&policy);
  policy.m_next = KxTimePeriod(2, 8, 0);  // Tuesday 08:00
  // The two periods differ in day and time, so the text shows which one was used: the continue
  // page must name Wednesday and the plain block Tuesday.
  policy.m_promptFree = KxTimePeriod(3, 9, 30);
  // A continue page names the later time without a prompt, not the next
  // permitted one (for a continue block: the current quarter hour).
  EXPECT_EQ(RenderTemplate("$*KX_MOREINFO*$", BlockEntryBuilder().Mode(KxPolicyDefs::CONTINUE).Add()),
            "M10[Wednesday|9:30:00]");
  EXPECT_EQ(RenderTemplate("$*KX_MOREINFO*$", BlockEntryBuilder().Add()), "M11[Tuesday|8:00:00]");
  // No time without a prompt in the coming week: a continue page offers
  // none: the clause, or the sentence, that holds it goes.
  clock.Set(1796976000 + 40 * 60);
  policy.m_next = KxTimePeriod(5, 8, 30);  // the current quarter hour
  policy.m_promptFree = KxTimePeriod(0, 0, 0, -1);
  // A clause runs back to its comma, and the sentence's full stop stays: the first text ends in
  // "site.". When the whole sentence depends on the time, it goes with its full stop and the text
  // after it closes up. An unfinished last sentence is handled the same way, and a text without
  // placeholders is unchanged.
  const struct {
    const char* message;
    const char* shown;
  } never[] = {
      {"You can continue to this site, or visit it without a prompt on <DAY> at <TIME>.",
       "You can continue to this site."},
      {"You may continue. Without a prompt: <TIME> on <DAY>. Thank you.", "You may continue. Thank you."},
      {"Continue now. Or on <DAY> at <TIME>", "Continue now."},
      {"Continue now, or on <DAY>", "Continue now"},
      {"You may continue.", "You may continue."},
  };
  for (const auto& c : never) {
    // The leading 10 is the message number of the continue text. This replaces the whole message
    // file, which is enough because the page asks for nothing else.
    m_tree.Write("en", "Default", "messagefile.txt", std::string("10 ") + c.message + "\n");
    Engine().loadBlockPageFiles("en");
    EXPECT_EQ(RenderTemplate("$*KX_MOREINFO*$", BlockEntryBuilder().Mode(KxPolicyDefs::CONTINUE).Add()), c.shown)
        << c.message;
  }
  std::setlocale(LC_ALL, previous.c_str());
}

TEST_F(BlockPageEngineTest, InlinePagesReenterAndVanishingEntriesStopThePage) {
  m_tree.Write("en", "Default", "block.inl", "inner:$*KX_SESSIONID*$");
  const unsigned long id = BlockEntryBuilder().Add();
  EXPECT_EQ(RenderTemplate("outer[$*KX_BLOCKMESSAGE_INLINE*$]", id), "outer[inner:" + std::to_string(id) + "]");
  // The inline page goes through sendPageParts as well, on the same thread and while the outer
  // page holds the lock, so one render counts as two requests.
  EXPECT_EQ(Engine().TotalRequests(), 2u);

  // The entry goes while the category name is read: the next token finds it gone.
  m_names.m_onRead = [] { KxBlockMap::Itself().Clear(); };
  kxtest::LogCapture log("FilteringService.BlockPages");
  const unsigned long vanishing = BlockEntryBuilder().Category(66, 1, &m_names).Add();
  // The first address token finds the entry gone, writes the session page and ends the rendering.
  // The text "c", the second address token and "d" are never reached, which is why one error is
  // counted and not two.
  const std::string text = RenderTemplate("a$*KX_CATEGORY*$b$*KX_URL*$c$*KX_URL*$d", vanishing);
  EXPECT_EQ(text,
"aGamblingb"
      "<!DOCTYPE html>\r\n<html>\r\n<head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF8\">\r\n"
      "<title>M29</title>\r\n</head>\r\n<body>\r\n<h1>M31</h1>\r\n</body>\r\n</html>\r\n");
  // The session number is a secret: the line has it masked.
  EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Invalid session: ****"));
  EXPECT_FALSE(log.Contains(std::to_string(vanishing)));
  EXPECT_EQ(Engine().TotalErrors(), 1u);
}

}  // namespace
