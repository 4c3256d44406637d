// The block-page tree that ships in scripts/run-data/BlockPages: every page
// and message is there, the texts fit where the engine puts them, and every
// page renders from the tree itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KxBlockPageKit.h"
#include "KxHttpBlockPageHandler.h"
#include "KxQRMSvrIniParameters.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "TempCwd.h"
#include "cKXCatManager.h"

namespace KxShippedBlockPagesTestFile {

namespace fs = std::filesystem;
using kxtest::BlockEntryBuilder;
using kxtest::FakeBlockPageRequest;

const std::string kShipped = KX_SHIPPED_BLOCK_PAGES;

// Page key and file, as the engine loads them.
const std::vector<std::pair<std::string, std::string>> kPages{
    {"master", "master.html"},
    {"continueFrame", "continueFrame.html"},
    {"block", "block.html"},
    {"moreInfo", "moreInfo.html"},
    {"quotaFrame", "quotaFrame.html"},
    {"blockFrame", "blockFrame.html"},
    {"casbBlock", "casbBlock.html"},
    {"casbMoreInfo", "casbMoreInfo.html"},
    {"wml-master", "master.wml"},
    {"inline-block", "block.inl"},
    {"inline-continueFrame", "continueframe.inl"},
    {"inline-quotaFrame", "quotaframe.inl"},
    {"inline-blockFrame", "blockframe.inl"},
};

// Binary mode keeps line endings as they are stored, which the check for CR needs. A missing file
// does not throw but gives an empty string, so callers test for that.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Template(const std::string& file) { return FileText(kShipped + "/en/Default/" + file); }

// Message number to text, as the file holds them.
std::map<int, std::string> Messages() {
  std::map<int, std::string> out;
  std::istringstream in(FileText(kShipped + "/en/Default/messagefile.txt"));
  for (std::string line; std::getline(in, line);) {
    // The line splits at its first space: "63 Some text" becomes key 63 with "Some text". Lines
    // without a space are skipped, a number that appears twice keeps its later text, and a first
    // word that is not a number makes std::stoi throw and the test fail.
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    out[std::stoi(line.substr(0, space))] = line.substr(space + 1);
  }
  return out;
}

// Stands in for the category database: number 66 has a name and other numbers give an empty one,
// so a rendered "Gambling" proves that the page asked for the category of the entry.
class NamedCategories : public cKXCatManager {
 public:
  NamedCategories() : cKXCatManager(0) {}
  void getCategoryName(std::string& out, KX_CATEGORY_NUMBER number, KX_CATEGORY_LANG) const override {
    out = number == 66 ? "Gambling" : "";
  }
};

TEST(ShippedBlockPagesTest, EveryPageAndMessageIsThere) {
  for (const auto& [key, file] : kPages) {
    EXPECT_TRUE(fs::is_regular_file(kShipped + "/en/Default/" + file)) << key;
    EXPECT_FALSE(Template(file).empty()) << file;
  }
  const std::string gif = FileText(kShipped + "/Images/blockImage.gif");
  EXPECT_EQ(gif.substr(0, 6), "GIF89a");

  const std::string raw = FileText(kShipped + "/en/Default/messagefile.txt");
  // Messages splits at LF alone, so a CR would stay at the end of each message text and reach the
  // pages.
  EXPECT_EQ(raw.find('\r'), std::string::npos) << "LF line endings";
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), '\n');
  const std::map<int, std::string> messages = Messages();
  for (int n = 1; n <= 73; ++n) {
    // Fatal on purpose: the lookups with at() further down would throw for a number that is
    // missing.
    ASSERT_EQ(messages.count(n), 1u) << n;
    EXPECT_FALSE(messages.at(n).empty()) << n;
  }
  // The placeholders that the engine and the pages replace.
  const std::map<int, std::vector<std::string>> placeholders{
      {1, {"<CATEGORY>"}},          {2, {"<KEYWORD>"}},
      {10, {"<DAY>", "<TIME>"}},    {11, {"<DAY>", "<TIME>"}},
      {12, {"<DAY>", "<TIME>"}},    {19, {"<POLICYNAME>"}},
      {21, {"<POLICYNAME>"}},       {25, {"<POLICYNAME>", "<GROUP>"}},
      {27, {"<POLICYNAME>", "<NETWORK>"}}, {35, {"<POLICYNAME>", "<DOMAIN>"}},
      {38, {"<FILETYPE>"}},         {39, {"<PROTOCOL>"}},
      {41, {"<CURRENT>", "<LIMIT>"}}, {42, {"<CURRENT>", "<LIMIT>", "<PROTOCOL>"}},
      {43, {"<PROTOCOL>"}},         {49, {"<ROLENAME>"}},
      {50, {"<CATEGORYREASON>"}},   {68, {"<POLICYNAME>"}},
  };
  for (const auto& [n, names] : placeholders) {
    for (const std::string& name : names) EXPECT_NE(messages.at(n).find(name), std::string::npos) << n << " " << name;
  }
  // The alert texts go into a double-quoted script string.
  for (int n : {34, 63, 64, 65, 66}) {
    EXPECT_EQ(messages.at(n).find_first_of("\"\\\r\n<"), std::string::npos) << n;
  }
  // The policy explanation is an HTML comment: no message may end it.
  for (const auto& [n, text] : messages) EXPECT_EQ(text.find("--"), std::string::npos) << n;
}

TEST(ShippedBlockPagesTest, HrefsCloseAndHoldNoPageAddresses) {
  // Group 1 captures the quote that opens the value, so the search below looks for the same kind;
  // in href="a'b" the value ends at the double quote, not at the apostrophe.
  const std::regex open(R"(\shref\s*=\s*(["']))", std::regex::icase);
  for (const auto& [key, file] : kPages) {
    const std::string text = Template(file);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), open); it != std::sregex_iterator(); ++it) {
      // The position counts from the start of the text and the match includes the opening quote.
      // For a match of 7 characters at position 10 the value starts at 17.
      const size_t start = static_cast<size_t>(it->position(0) + it->length(0));
      const size_t end = text.find((*it)[1].str(), start);
      // Fatal because the substr below would otherwise take the rest of the file as the value.
      ASSERT_NE(end, std::string::npos) << file << ": an href that never closes";
      const std::string value = text.substr(start, end - start);
      for (const char* token : {"*KX_BLOCKMESSAGE_PAGE*", "*KX_BLOCKOPTION_PAGE*", "*KX_TOLMERIN_LINK_URL*"}) {
        EXPECT_EQ(value.find(token), std::string::npos) << file << ": " << token << " inside " << value;
      }
    }
  }
}

class ShippedBlockPagesRenderTest : public ::testing::Test {
 protected:
  // The engine and the block map are shared by the whole process, so state left by another test is
  // dropped first. The shipped tree is copied before loading, which lets a test add its own
  // templates without touching the original.
  void SetUp() override {
    kxtest::ResetPlatform();
    KxQRMSvrIniParameters::restoreDefaults();
    KxBlockMap::Itself().Clear();
    Engine().ResetForTests();
    fs::copy(kShipped, m_dir.path() + "/BlockPages", fs::copy_options::recursive);
    Engine().loadBlockPageFiles("en");
  }
  void TearDown() override {
    // Entries are built with the address of m_names, so the map is emptied here, while that member
    // still exists.
    KxBlockMap::Itself().Clear();
    Engine().ResetForTests();
    KxQRMSvrIniParameters::restoreDefaults();
  }
  static KxHttpBlockPageHandler& Engine() { return KxHttpBlockPageHandler::Itself(); }
  // Renders a page the way a browser would ask for it: the entry is named by the kx-session value
  // alone, and the bytes written to the stream are returned.
  static std::string Render(const std::string& key, unsigned long id) {
    FakeBlockPageRequest request("kx-session=" + std::to_string(id));
    return kxtest::Written([&](KxBStream& s) { Engine().sendPageParts(key, request.Get(), s); });
  }

  // Declared before m_tree, which is constructed from its path.
  kxtest::TempCwd m_dir;
  kxtest::BlockPageTree m_tree{m_dir.path()};
  kxnettest::ScopedResolver m_resolver;
  NamedCategories m_names;
};

TEST_F(ShippedBlockPagesRenderTest, EveryTokenIsOneOfTheEngines) {
  // An unknown token is written unchanged: render each name alone.
  const std::regex token(R"(\$(\*KX_[^$]*)\$)");
  std::set<std::string> names;
  for (const auto& [key, file] : kPages) {
    const std::string text = Template(file);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it) {
      names.insert((*it)[1].str());
    }
  }
  // Guards against an empty pass: if the expression stopped matching the templates, the loop below
  // would have nothing to check.
  ASSERT_GT(names.size(), 20u);
  const unsigned long id = BlockEntryBuilder().Category(66, cKXCategory::CAT_DATABASE, &m_names).Add();
  for (const std::string& name : names) {
    // The expression runs to the next dollar sign, so a token that lost its closing asterisk is
    // still collected and is caught here.
    EXPECT_EQ(name.back(), '*') << name;
    // The custom block page now consists of this one token between brackets. Loading again makes
    // the engine pick it up, and a name that survives in the output is one the engine did not
    // replace.
    m_tree.Write("en", "Custom", "block.html", "[$" + name + "$]");
    Engine().loadBlockPageFiles("en");
    EXPECT_EQ(Render("block", id).find(name), std::string::npos) << name << " is not a token";
  }
}

// Runs the full set of pages for each kind of block, looking for leftovers of the rendering and
// for session numbers that do not survive the way to the browser and back.
TEST_F(ShippedBlockPagesRenderTest, EveryPageRendersForSeededEntries) {
  struct Case {
    const char* name;
    BlockEntryBuilder entry;
  };
  std::vector<Case> cases;
  cases.push_back({"block", BlockEntryBuilder()});
  cases.push_back({"continue", BlockEntryBuilder().Mode(KxPolicyDefs::CONTINUE)});
  cases.push_back({"quota", BlockEntryBuilder().Mode(KxPolicyDefs::QUOTA)});
  cases.push_back({"overrides", BlockEntryBuilder().Overrides(true, true).User("LDAP://o=acme/cn=ann")});
  cases.push_back({"cloud application", BlockEntryBuilder()
                                             .Mode(KxPolicyDefs::CLOUDAPP_BLOCK)
                                             .Code(KxDisposition::CLOUD_APPLICATION_BLOCKED)});
  const std::map<int, std::string> messages = Messages();
  // A plain reference, because the builder in the case is extended with the URL and category
  // below.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An id above 2^63 prints with 20 digits.
    KxBlockMap::Itself().Clear();
    // The value is 18446744071645954055 in decimal. A signed conversion on the way would show it
    // as a negative number and break the comparisons below. The same id is used in each case,
    // hence the Clear before it.
    const unsigned long id = c.entry.Url("http://blocked.example/a?b=<c>&d")
                                 .Category(66, cKXCategory::CAT_DATABASE, &m_names)
                                 .AddWithId(0xFFFFFFFF85000007ul);
    const std::string shown = std::to_string(id);
    ASSERT_EQ(shown.size(), 20u);
    for (const auto& [key, file] : kPages) {
      const std::string page = Render(key, id);
      EXPECT_FALSE(page.empty()) << key;
      EXPECT_EQ(page.find("*KX_"), std::string::npos) << key << ":\n" << page;
      // This is "*KX_" in percent-escaped form: a token that was escaped for a link instead of
      // being replaced would slip past the check above.
      EXPECT_EQ(page.find("%2AKX%5F"), std::string::npos) << key;
      EXPECT_EQ(page.find("Invalid request"), std::string::npos) << key;
      // Message 31 belongs to the page for a session that is not found, so its text here would
      // mean that the id did not lead to the entry.
      EXPECT_EQ(page.find(messages.at(31)), std::string::npos) << key << ": session page";
    }
    const std::string master = Render("master", id);
    // The URL was seeded with markup characters: "<c>" has to appear as "&lt;c&gt;" and "&" as
    // "&amp;", or the address could add elements to the page.
    EXPECT_NE(master.find("http://blocked.example/a?b=&lt;c&gt;&amp;d"), std::string::npos) << master;
    EXPECT_NE(master.find("Gambling"), std::string::npos);
    // Every session number the pages send back finds the entry again:
    // form fields as they stand, links percent-escaped.
    const std::regex field(R"re(name="kx-session" value="([^"]*)")re");
    // Group 1 takes the query from "kx-session=" up to the closing quote, so it can be used as the
    // query of a new request without changes.
    const std::regex link(R"re(href="/cgi-bin/[a-zA-Z_-]+\.cgi\?(kx-session=[^"]*)")re");
    int found = 0;
    for (const std::string& page : {master, Render("block", id), Render("moreInfo", id), Render("casbBlock", id)}) {
      for (auto it = std::sregex_iterator(page.begin(), page.end(), field); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1].str(), shown);
        FakeBlockPageRequest back("kx-session=" + (*it)[1].str());
        EXPECT_EQ(KxHttpBlockPageHandler::ReadSessionId(back.Get()), id);
        ++found;
      }
      for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator(); ++it) {
        FakeBlockPageRequest back((*it)[1].str());
        // The link text is not compared with the decimal id because it may be escaped; what counts
        // is that reading it back gives the same number.
        EXPECT_EQ(KxHttpBlockPageHandler::ReadSessionId(back.Get()), id) << (*it)[1].str();
        ++found;
      }
    }
    // Without this, pages that carry no session number at all would pass the two loops unnoticed.
    EXPECT_GT(found, 0);
  }
}

TEST_F(ShippedBlockPagesRenderTest, OptionsFollowTheEntry) {
  // Hidden sections become comments; offered ones carry their forms.
  const auto visible = [](const std::string& page, const std::string& what) {
    const size_t at = page.find(what);
    // Text that is absent counts as not visible, so the negative checks below hold whether a
    // section was left out or commented out.
    if (at == std::string::npos) return false;
    // Looks back from the first occurrence for the nearest comment marks. In "<!-- a --> b" the
    // search from b finds the opening at 0 and the closing at 7, so b is visible; from a there is
    // no closing before it, so a is hidden.
    const size_t open = page.rfind("<!--", at);
    const size_t close = page.rfind("-->", at);
    return open == std::string::npos || (close != std::string::npos && close > open);
  };
  const unsigned long blocked = BlockEntryBuilder().Add();
  const unsigned long continued = BlockEntryBuilder().Mode(KxPolicyDefs::CONTINUE).Add();
  // The first flag offers the password override and the second the account override; with true and
  // false the page must show one form and hide the other.
  const unsigned long password = BlockEntryBuilder().Overrides(true, false).Add();
  const std::string blockPage = Render("master", blocked);
  EXPECT_TRUE(visible(blockPage, "Go back"));
  EXPECT_FALSE(visible(blockPage, "password_overrider.cgi"));
  EXPECT_FALSE(visible(blockPage, "continue.cgi"));
  const std::string continuePage = Render("master", continued);
  EXPECT_TRUE(visible(continuePage, "action=\"/cgi-bin/continue.cgi\""));
  // A page that offers to continue hides the "Go back" section that the plain block page shows.
  EXPECT_FALSE(visible(continuePage, "Go back"));
  const std::string passwordPage = Render("master", password);
  // The method is part of the searched text, so a form that would put the password into the URL
  // with a GET request fails here.
  EXPECT_TRUE(visible(passwordPage, "method=\"post\" action=\"/cgi-bin/password_overrider.cgi\""));
  EXPECT_FALSE(visible(passwordPage, "useraccount_overrider.cgi"));
}

}  // namespace KxShippedBlockPagesTestFile
