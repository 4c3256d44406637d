/*
 * Builds small database files in memory, writes them to a temporary directory, loads them and
 * checks what arrives in the saver, the agents and the log. One group of tests goes through the
 * complete load with LoadDb, covering absent sections, a file with many sections and bad values.
 * The truncation tests instead open the reader themselves and call a single loader, so that its
 * exception reaches the test. Log capture starts before the load in the tests that check warnings
 * or errors.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "KxCategoryLoader.h"
#include "KxDBInputFile.h"
#include "KxDatabaseForTests.h"
#include "KxCategorySections.h"
#include "KxClassSections.h"
#include "KxDbByteWriter.h"
#include "KxEmbeddedUrlSection.h"
#include "KxMtuSection.h"
#include "KxPatternMap.h"
#include "KxPermittedSitesSection.h"
#include "KxRegexListSection.h"
#include "KxSafeSearchSection.h"
#include "KxUrl.h"
#include "LogCapture.h"
#include "TempCwd.h"
#include "cKXException.h"

using namespace kxdbtest;
using kstr::diag::LV_WARN;
using kxdbgen::KxDbByteWriter;

namespace {

// Builds a string from single byte values, so it can hold zero bytes, at which a string made from
// a plain literal would end. Taking int lets values such as 0x80 be listed without a narrowing
// error.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The smallest database the full-load tests start from: version information and one site. It has
// none of the sections under test, so each test adds just the ones it needs.
kxdbgen::KxMasterDbBuilder Base() {
  kxdbgen::KxMasterDbBuilder b;
  kxdbgen::DbInfo info;
  info.version = 5;
  b.SetInfo(info);
  b.AddSite(SimpleSite({"h.test"}, {}, {1}));
  return b;
}

// Adds sections whose entries include repeated, unknown and cut-off values next to good ones. The
// expectations in EverySectionReachesItsReceiver depend on these exact numbers, so change both
// together.
void AddAllSections(kxdbgen::KxMasterDbBuilder& b) {
  // Each triple is category, attribute and value. Attribute 1 appears twice for category 7, 500
  // and then 600, to show that the later one counts; attribute 3 with value 2 is expected as
  // severity Medium.
  b.AddSection(311, kxdbgen::EncodeCategoryAttributesSection({{7, 1, 500}, {7, 3, 2}, {7, 1, 600}}));
  // Category 8 has neither names nor attributes, so it shows the defaults: an empty name and
  // reputation 65535.
  b.AddSection(290, kxdbgen::EncodeCategoryEntriesSection({{7, 1, 2, {{0, "Seven", "d7"}}}, {8, 0, 1, {}}}));

  // The second protocol's group (99) is not listed.
  b.AddSection(307, kxdbgen::EncodeProtocolSection({{20, {{0, "g20"}}}, {5, {{0, "g5"}}}, {11, {{0, "g11"}}}},
                                                   {{1, 5, 3, {}, {"crit"}}, {2, 99, 3, {}, {"crit"}}}));

  // A record of another type, placed first, so the 3501 record is found only if this one is passed
  // over correctly.
  kxdbgen::RiskClassEntry skipped;
  skipped.type = 3502;
  skipped.other = "xyz";
  b.AddSection(262, kxdbgen::EncodeRiskClassSection({skipped, {3501, 4, {{0, "Risky", "desc"}}, {7, 7}, ""}}));

  KxDbByteWriter ft, ftBody;
  // Written by hand: number 3, one name for language 0, then two extensions. Each extension has a
  // length byte, so 3 and "exe" are followed by a bare 0 for an empty extension, which must be
  // kept.
  ftBody.U16(3), ftBody.Compact(1), ftBody.U16(0), ftBody.Text16("Exe");
  ftBody.Compact(2), ftBody.U8(3), ftBody.Raw("exe"), ftBody.U8(0);
  ft.Compact(1);
  kxdbgen::AppendTaggedRecord(ft, 60894, ftBody);
  b.AddSection(306, ft.Bytes());

  kxdbgen::SafeSearchSection ss;
  // The same engine twice with different values; the first, "on", must win.
  ss.pairs = {{1, "safe", "on"}, {1, "safe", "off"}};
  ss.ipv4 = {{1, {0x01020304}}};  // 1.2.3.4
  ss.hostnames = {{1, {"search.test"}}};
  ss.names = {{1, {{1, "Suche"}}}};
  ss.ipv6 = {{1, {{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}}}};
  b.AddSection(309, kxdbgen::EncodeSafeSearchSection(ss, true));

  kxdbgen::EmbeddedUrlSection eu;
  // Five stored bytes with a zero in the middle; the loaded pattern must be "ab".
  eu.rules = {{1, Bytes({'a', 'b', 0, 'c', 'd'}), 1}};
  eu.ipv4 = {{1, {0x01020304}}};
  eu.names = {{1, {"a.com"}}};
  eu.ipv6 = {{1, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}}}};
  b.AddSection(308, kxdbgen::EncodeEmbeddedUrlSection(eu, true));

  KxDbByteWriter st;
  // Three strings follow. The first has id 5 and two translations: "en" for language 0, and four
  // bytes for language 1 with a zero after the "d".
  st.Compact(3);
  st.Compact(5), st.Compact(2), st.Compact(0), st.Compact(2), st.Raw("en"), st.Compact(1), st.Compact(4),
      st.Raw(Bytes({'d', 0, 'e', 'f'}));
  // The id is written in a five-byte form: after the lead byte come 00 00 03 E8, which is 0x3E8 =
  // 1000, the first id that is too large to be kept.
  st.Raw(Bytes({0x80, 0, 0, 3, 0xE8})), st.Compact(1), st.Compact(1), st.Compact(1), st.Raw("x");
  // The largest id that is kept, without any translation, so its text must come out empty.
  st.Compact(999), st.Compact(0);
  b.AddSection(293, st.Bytes());

  // 0xC0A80102 is 192.168.1.2. No section 310 is added, so the load must warn about it and still
  // deliver this address.
  b.AddSection(274, kxdbgen::EncodePermittedIpv4Section({0xC0A80102}));
  b.AddSection(279, kxdbgen::EncodePermittedHostnameSection({"ok.test"}));

  // One set of category 9 with threshold 10. Only the first term is valid, with weight -1 and a
  // zero byte in its text; "q" has the unknown type 5, and "r" has both an unknown type, 7, and an
  // unknown target, 9.
  b.AddSection(304, kxdbgen::EncodeMtuSection({{9,
                                                 10,
                                                 {{Bytes({'a', 'b', 0, 'c', 'd'}), 0, -1, 1},
                                                  {"q", 5, 1, 0},
                                                  {"r", 7, 1, 9, true}}}}));

  // Category 5 is listed twice and before category 3, so the category list can be checked for
  // order and duplicates. "foo" counts only together with "bar" or "qux", and "ABC" only together
  // with "XABC".
  b.AddSection(296, kxdbgen::EncodeRegexListSection({
                        {5, {{"foo", {{0, "bar"}}}}},
                        {5, {{"foo", {{0, "bar"}, {4, "qux"}}}}},
                        {3, {{"ABC", {{4, "XABC"}}}}},
                    }));
}

}  // namespace

// GoogleTest creates a new fixture object for each test, so no saver contents carry over from one
// test to the next.
class KxSectionLoadersTest : public ::testing::Test {
 protected:
  // Declared first, so it is set up before the agents and the saver and destroyed after them. The
  // tests write their files by relative name and rely on it.
  kxtest::TempCwd cwd;
  Agents agents;
  KxDBSaver saver;
};

TEST_F(KxSectionLoadersTest, MissingSectionsAreWarnings) {
  Base().Write("empty.db", false);
  kxtest::LogCapture cap("FilteringService.Database.Load", kstr::diag::LV_DEBUG);
  // One placeholder row: it must still be there afterwards, which shows that a missing category
  // section does not clear the list.
  saver.GetCategoryRef().resize(1);
  Loaded l = LoadDb("empty.db", saver);
  ASSERT_TRUE(l.db);
  // The section numbers are logged in hex: 0x137 is 311 and 0x112 is 274. Where a loader has a
  // newer and an older section, both warnings must appear, for instance 0x135 (309) and then 0x119
  // (281).
  const char* const warnings[] = {
      "KxCategoryLoader::Load: directory entry not found: 0x137",
      "KxCategoryLoader::Load: directory entry not found: 0x122",
      "KxProtocolLoader::Load: directory entry not found: 0x133",
      "KxProtocolLoader::Load: directory entry not found: 0x124",
      "KxDBValueClassFormat::Load: directory entry not found: 0x106",
      "KxDBFileTypesFormat::Load: directory entry not found: 0x132",
      "KxDBFileTypesFormat::Load: directory entry not found: 0x109",
      "KxSafeSearchLoader::Load: directory entry not found: 0x135",
      "KxSafeSearchLoader::Load: directory entry not found: 0x119",
      "KxEmbeddedUrlLoader::Load: directory entry not found: 0x134",
      "KxEmbeddedUrlLoader::Load: directory entry not found: 0x114",
      "KxG11nStringLoader::Load: directory entry not found: 0x125",
      "KxPermittedIPLoader::Load: directory entry not found: 0x112",
      "KxMTUInfoLoader::Load: directory entry not found: 0x130",
      "KxPatternMap::Load: directory entry not found: 0x128",
  };
  for (const char* w : warnings) EXPECT_TRUE(cap.Has(LV_WARN, w)) << w;
  // With section 274 missing the permitted-host loader returns at once and never looks for 310, so
  // this warning must not appear.
  EXPECT_FALSE(cap.Contains("not found: 310"));
  EXPECT_EQ(1u, saver.GetCategoryRef().size());
  // These three zeros show that the agents were given nothing, not even empty lists.
  EXPECT_EQ(0u, agents.policy.GetPermittedHostsCount());
  EXPECT_EQ(0u, agents.category.m_embeddedUrl.GetConfigCount());
  EXPECT_EQ(0u, agents.category.GetMTU().GetLoadCount());
}

TEST_F(KxSectionLoadersTest, EverySectionReachesItsReceiver) {
  kxdbgen::KxMasterDbBuilder b = Base();
  AddAllSections(b);
  b.Write("full.db", false);
  // Selects German, number 1, which is the second translation of string 5. It must be set before
  // the load, because the string loader reads it while loading.
  KxQRMSvrIniParameters::setKestrionLanguage(1);
  kxtest::LogCapture cap("FilteringService.Database.Load", kstr::diag::LV_DEBUG);
  // Keeps what the load prints out of the test output. The capture has to be ended by
  // GetCapturedStdout before another one can start.
  testing::internal::CaptureStdout();
  Loaded l = LoadDb("full.db", saver);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(l.db);

  const auto& cats = saver.GetCategoryRef();
  ASSERT_EQ(2u, cats.size());
  EXPECT_EQ(7, cats[0].categoryNumber);
  EXPECT_EQ(600, cats[0].reputation);  // the later entry wins
  EXPECT_EQ(kstr::PolicyBroker::MXE::ICategory::Severity::Medium, cats[0].severity);
  EXPECT_EQ("Seven", cats[0].categoryName.Get());
  // Category 8 has no attribute entries, so this is the default reputation.
  EXPECT_EQ(65535, cats[1].reputation);
  EXPECT_TRUE(cats[1].categoryName.Empty());

  const auto& groups = saver.GetProtocolRef().categories;
  // Added in the order 20, 5, 11 and expected in ascending order.
  ASSERT_EQ(3u, groups.size());
  EXPECT_EQ(5, groups[0].categoryNumber);
  EXPECT_EQ(11, groups[1].categoryNumber);
  EXPECT_EQ(20, groups[2].categoryNumber);
  // Protocol 1 is filed under group 5; protocol 2 names group 99 and is dropped.
  ASSERT_EQ(1u, groups[0].protocols.size());
  EXPECT_EQ(L"crit", groups[0].protocols[0].criteria.at(0).rawStr);

  ASSERT_EQ(1u, saver.GetRiskClassRef().size());
  // The repeated category number is kept as stored.
  EXPECT_EQ((std::vector<std::uint16_t>{7, 7}), saver.GetRiskClassRef()[0].categories);
  EXPECT_EQ("desc", saver.GetRiskClassRef()[0].description.Get());
  ASSERT_EQ(1u, saver.GetFileTypeRef().size());
  EXPECT_EQ((std::vector<std::string>{"exe", ""}), saver.GetFileTypeRef()[0].extensions);
  // Section 306 was found, so there is nothing to warn about.
  EXPECT_TRUE(cap.Has(LV_WARN, "KxDBFileTypesFormat::Load: directory entry not found: 0x132") == false);

  KxSafeSearch::IpMap_t ipMap;
  KxSafeSearch::DomainMap_t domainMap;
  KxSafeSearch::KeyMap_t keyMap;
  agents.policy.GetSafeSearch().GetConfig(ipMap, domainMap, keyMap);
  EXPECT_EQ("on", keyMap.at(1).second);  // the first record of an engine wins
  // One IPv4 and one IPv6 address of the same engine share this map.
  EXPECT_EQ(2u, ipMap.size());
  EXPECT_EQ(1u, ipMap.count(KxInetAddress("1.2.3.4")));
  EXPECT_EQ(1u, domainMap.count("search.test"));
  EXPECT_EQ(std::deque<std::string>{"de,Suche"}, saver.GetSafeSearchRef());

  KxEmbeddedUrl::IpToPatternIndexList_t ips;
  KxEmbeddedUrl::DomainToPatternIndexList_t domains;
  KxEmbeddedUrl::PatternIndexToPatternList_t patterns;
  agents.category.m_embeddedUrl.GetConfig(ips, domains, patterns);
  // Order matters here: the IPv4 table is read before the IPv6 table, so index 0 is 1.2.3.4.
  ASSERT_EQ(2u, ips.size());
  EXPECT_EQ("1.2.3.4", ips[0].first.ToString());
  EXPECT_FALSE(ips[1].first.IsV4());  // an IPv4-mapped address stays IPv6
  ASSERT_EQ(1u, patterns.size());
  EXPECT_EQ("ab", patterns[0].second.m_pattern);
  EXPECT_EQ(1u, patterns[0].second.m_index);
  ASSERT_EQ(1u, domains.size());
  EXPECT_EQ("a.com", domains[0].first);

  const G11nStringList_wt& strings = saver.GetRTUStringRef();
  ASSERT_EQ(2u, strings.size());  // id 1000 is dropped
  EXPECT_EQ(5u, strings[0].id);
  // The German text stops at its zero byte, although four bytes were stored.
  EXPECT_EQ(L"d", strings[0].str);
  EXPECT_EQ(999u, strings[1].id);
  EXPECT_EQ(L"", strings[1].str);

  KxPolicyAgent::IpSet_t permittedIps;
  KxPolicyAgent::DomainSet_t permittedNames;
  agents.policy.GetPermittedHosts(permittedIps, permittedNames);
  EXPECT_EQ(1u, permittedIps.count(KxInetAddress("192.168.1.2")));
  EXPECT_EQ(1u, permittedNames.count("ok.test"));
  EXPECT_TRUE(cap.Has(LV_WARN, "KxPermittedIPLoader::Load: directory entry not found: 310"));

  const KxMTU::mtuSets_t sets = agents.category.GetMTU().GetSets();
  ASSERT_EQ(1u, sets.size());
  // Of the three terms only the first survives; the set itself remains.
  ASSERT_EQ(1u, sets[0].terms.size());
  EXPECT_EQ("ab", sets[0].terms[0].str);
  EXPECT_EQ(-1, sets[0].terms[0].weight);
  EXPECT_TRUE(cap.Has(LV_WARN, "unknown type 5, skipping term."));
  // This warning and the next come from the same term, "r": its target is still read and checked
  // after its type was rejected.
  EXPECT_TRUE(cap.Has(LV_WARN, "unknown type 7, skipping term."));
  EXPECT_TRUE(cap.Has(LV_WARN, "unknown target 9, skipping term."));

  KxCategoryListType regex;
  l.db->GetRegexCategories(regex);
  // The section lists 5, 5 and 3; the result is sorted and names each category once.
  EXPECT_EQ((KxCategoryListType{3, 5}), regex);
  struct Case {
    const char* url;
    KxCategoryListType expected;
  };
  // "XABCDEF" holds both "ABC" and "XABC", while "ABCDEF" lacks the second. "xfoobar" and "quxfoo"
  // each hold "foo" and one of its partners; "foo" alone has none and must give an empty list.
  const Case cases[] = {
      {"XABCDEF", {3}}, {"ABCDEF", {}}, {"xfoobar", {5}}, {"quxfoo", {5}}, {"foo", {}},
  };
  for (const Case& c : cases) {
    // Starts with an unrelated category, so the comparison also proves that FindRegex replaces the
    // old contents, even when nothing matches.
    KxCategoryListType found = {42};
    KxUrl u(c.url);
    l.db->FindRegex(u, found);
    EXPECT_EQ(c.expected, found) << c.url;
  }
}

// Section 274 is present but 279 is not: the address is read, then discarded, and the policy agent
// is never called.
TEST_F(KxSectionLoadersTest, PermittedHostsNeedTheDomainSection) {
  kxdbgen::KxMasterDbBuilder b = Base();
  b.AddSection(274, kxdbgen::EncodePermittedIpv4Section({0xC0A80102}));
  b.Write("noDomains.db", false);
  kxtest::LogCapture cap("FilteringService.Database.Load", kstr::diag::LV_DEBUG);
  Loaded l = LoadDb("noDomains.db", saver);
  ASSERT_TRUE(l.db);
  EXPECT_TRUE(cap.Has(LV_WARN, "KxPermittedIPLoader::Load: directory entry not found: 310"));
  EXPECT_TRUE(cap.Has(LV_WARN, "KxPermittedIPLoader::Load: directory entry not found: 279"));
  EXPECT_EQ(0u, agents.policy.GetPermittedHostsCount());
}

// A read that runs past the end of the file must log an error and throw, while the category read
// before it stays in the saver.
TEST_F(KxSectionLoadersTest, TruncatedTextIsARawDataFailure) {
  kxdbgen::KxMasterDbBuilder b;
  kxdbgen::DbInfo info;
  b.SetInfo(info);
  // The second entry's 40-byte name is cut after its first five bytes.
  b.AddSection(290, kxdbgen::EncodeCategoryEntriesSection(
                        {{7, 1, 2, {}}, {8, 1, 2, {{0, "short" + std::string(35, 'x'), ""}}}}));
  // Built without encryption, so the name can be found as plain text in the bytes.
  std::string file = b.Build(false);
  const size_t at = file.find("short");
  // Without this stop a failed search would go on with npos + 5, which wraps round to 4, and cut
  // the file to four bytes.
  ASSERT_NE(std::string::npos, at);
  file.resize(at + 5);
  std::ofstream("cut.db", std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));

  KxDBInputFile reader;
  reader.Open("cut.db");
  // Has to come before LoadHeader, which already reads from the file and must know that it is not
  // encrypted.
  reader.SetEncryption(false);
  reader.LoadHeader();
  KxCategoryLoader loader;
  kxtest::LogCapture cap("FilteringService.Database.Load", kstr::diag::LV_DEBUG);
  try {
    loader.Load(reader, saver);
    // Reached only if Load returns normally, which would mean that the short read went unnoticed.
    FAIL() << "no exception";
  } catch (const cKXException& e) {
    EXPECT_STREQ("Couldn't read raw data.", e.getMessage(nullptr));
  }
  EXPECT_TRUE(cap.Has(kstr::diag::LV_ERROR, "KxCategoryLoader::LoadCategories: Couldn't read raw data."));
  // Category 7 was complete and already stored when reading category 8 failed, so the loader fills
  // the saver as it goes.
  ASSERT_EQ(1u, saver.GetCategoryRef().size());
  EXPECT_EQ(7, saver.GetCategoryRef()[0].categoryNumber);
}

// Value 9 is no known severity, so category 7 keeps None and a warning names the category and the
// value. Value 4 for category 8 is accepted as Critical, which shows that one bad value does not
// affect the next entry.
TEST_F(KxSectionLoadersTest, UnknownSeverityKeepsTheDefaultWithAWarning) {
  kxdbgen::KxMasterDbBuilder b = Base();
  b.AddSection(311, kxdbgen::EncodeCategoryAttributesSection({{7, 3, 9}, {8, 3, 4}}));
  b.AddSection(290, kxdbgen::EncodeCategoryEntriesSection({{7, 1, 2, {}}, {8, 1, 2, {}}}));
  b.Write("severity.db", false);
  kxtest::LogCapture cap("FilteringService.Database.Load", kstr::diag::LV_DEBUG);
  Loaded l = LoadDb("severity.db", saver);
  ASSERT_TRUE(l.db);
  const auto& got = saver.GetCategoryRef();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(kstr::PolicyBroker::MXE::ICategory::Severity::None, got[0].severity);
  EXPECT_EQ(kstr::PolicyBroker::MXE::ICategory::Severity::Critical, got[1].severity);
  EXPECT_TRUE(cap.Has(LV_WARN, "KxCategoryLoader::LoadCategories: category 7 has unknown severity 9, kept 0"));
}

// The same kind of cut as above, but inside the pattern section and with the map called directly.
TEST_F(KxSectionLoadersTest, TruncatedPatternSectionIsARawDataFailure) {
  kxdbgen::KxMasterDbBuilder b;
  kxdbgen::DbInfo info;
  b.SetInfo(info);
  KxDbByteWriter pm;
  // The last text claims 40 bytes but only the five of "short" are written, and the resize below
  // removes anything the builder puts after them.
  pm.U16(1), pm.U16(5), pm.U16(1), pm.Text16("foo"), pm.U16(1), pm.U8(0), pm.U16(40), pm.Raw("short");
  b.AddSection(296, pm.Bytes());
  std::string file = b.Build(false);
  const size_t at = file.find("short");
  ASSERT_NE(std::string::npos, at);
  file.resize(at + 5);
  std::ofstream("cut.db", std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));

  KxDBInputFile reader;
  reader.Open("cut.db");
  reader.SetEncryption(false);
  reader.LoadHeader();
  KxPatternMap map;
  try {
    map.load(reader);
    FAIL() << "no exception";
  } catch (const cKXException& e) {
    EXPECT_STREQ("Couldn't read raw data.", e.getMessage(nullptr));
  }
  std::vector<unsigned short> categories;
  // The map must still be usable after the failed load and report no category.
  EXPECT_EQ(0, map.findMatches("http://foo.example/bar", categories));
}
