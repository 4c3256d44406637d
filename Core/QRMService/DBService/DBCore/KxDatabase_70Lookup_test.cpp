/*
 * Checks the lookup against databases that the tests build themselves. One generated file holds a
 * site for each rule, and a table of URLs runs through Find on two loads of it, one with the
 * supplemental address switch. A second part builds random filename lists and requires the
 * bisection to agree with the linear scan for the same query. Counters of the database are read
 * before and after a call to show which path it took.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "KxDatabaseForTests.h"
#include "KxUrl.h"
#include "LogCapture.h"
#include "TempCwd.h"

using namespace kxdbtest;

namespace {

kxdbgen::Site WithFiles(const std::string& host, std::vector<std::uint16_t> cats,
                        const std::vector<std::pair<std::string, std::uint16_t>>& files) {
  kxdbgen::Site s = SimpleSite({host}, {}, std::move(cats));
  for (const auto& f : files) s.protocols[0].filenames.push_back({f.first, {f.second}});
  return s;
}

// Each site has category numbers of its own, so a result tells which site it came from: the name
// both.test gives 4 through its hostname entry and would give 5 through its domain entry.
void BuildLookupDb(const std::string& path) {
  kxdbgen::KxMasterDbBuilder b;
  kxdbgen::DbInfo info;
  info.version = 3;
  b.SetInfo(info);
  b.AddSite(SimpleSite({"secure.test"}, {}, {1}));
  // Its only protocol entry has service 130, which the table reaches with an https URL but not
  // with an http one.
  b.AddSite(SimpleSite({"httpsonly.test"}, {}, {40}, 130));
  b.AddSite(SimpleSite({}, {"y.z"}, {2}));
  b.AddSite(SimpleSite({}, {"z"}, {3}));
  b.AddSite(SimpleSite({"both.test"}, {}, {4}));
  b.AddSite(SimpleSite({}, {"both.test"}, {5}));
  kxdbgen::Site tld = SimpleSite({}, {}, {6});
  tld.tlds = {"tld"};
  b.AddSite(tld);
  b.AddSite(WithFiles("files.test", {10}, {{"a", 21}, {"a/b", 22}, {"a/b/c", 23}}));
  kxdbgen::Site iphost = SimpleSite({"iphost.test"}, {}, {30});
  iphost.ipv4 = {0x0A090909};
  b.AddSite(iphost);
  kxdbgen::Site ipsite = SimpleSite({}, {}, {31});
  ipsite.ipv4 = {0x0A080808};
  // The range contains the single address above, so both indexes lead to this one site.
  ipsite.ranges = {{0x0A080800, 0x0A0808FF}};
  ipsite.ipv6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}};
  b.AddSite(ipsite);
  kxdbgen::Site ranged = SimpleSite({}, {}, {32});
  ranged.ranges = {{0x0A070000, 0x0A07FFFF}};
  b.AddSite(ranged);
  b.AddSite(SimpleSite({"dups.test"}, {}, {12, 13, 12, 14, 13}));
  b.Write(path, false);
}

KxUrl Url(const std::string& text, const std::string& ip = "") {
  KxUrl u(text);
  if (!ip.empty()) u.setIpAddress(KxInetAddress(ip));
  return u;
}

}  // namespace

class KxDatabaseLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildLookupDb("lookup.db");
    plain = LoadDb("lookup.db", saver);
    ASSERT_TRUE(plain.db);
    supplemental = LoadDb("lookup.db", saver, false, 0, nullptr, true);
    ASSERT_TRUE(supplemental.db);
  }
  // Members are destroyed in reverse order, so both databases go before the saver, the agents and
  // the directory.
  kxtest::TempCwd cwd;
  Agents agents;
  KxDBSaver saver;
  Loaded plain, supplemental;
};

// An https URL for a site with only an http entry costs 2 lookups: the first pass finds the name
// but not the service, the second finds both. Parents without index entries are not counted. When
// the supplemental address belongs to the site that the name already found, its category 30
// appears once, because FindIP recognises the offset.
TEST_F(KxDatabaseLookupTest, Table) {
  struct Case {
    const char* url;
    const char* ip;
    bool supplementalIp;
    KxCategoryListType before;
    KxCategoryListType expected;
    std::uint64_t hostnameLookups;  // hostname index searches that found entries
  };
  const Case cases[] = {
      // https falls back to the site's http entry; http is tried once.
      {"https://secure.test/", "", false, {}, {1}, 2},
      {"http://httpsonly.test/", "", false, {}, {}, 1},
      {"https://httpsonly.test/", "", false, {}, {40}, 1},
      // The walk stops at the nearest parent with categories; z is not tried.
      {"http://w.x.y.z/", "", false, {}, {2}, 1},
      // A hostname-kind entry beats a domain-kind one of the same name.
      {"http://both.test/", "", false, {}, {4}, 1},
      // Top-level-domain categories only when nothing else matched.
      {"http://a.tld/", "", false, {}, {6}, 1},
      {"http://a.tld/", "", false, {99}, {99}, 1},
      // Filenames a, a/b, a/b/c: the last matching prefix wins.
      {"http://files.test/a/b/c/d.html", "", false, {}, {23}, 1},
      {"http://files.test/a/a", "", false, {}, {21}, 1},
      {"http://files.test/a/c", "", false, {}, {21}, 1},
      {"http://files.test/A/B/C/D.HTML", "", false, {}, {23}, 1},
      {"http://files.test/zz", "", false, {}, {10}, 1},
      // Addresses: only when no name matched, or always with the switch.
      {"http://unknown.test/", "10.8.8.8", false, {}, {31}, 0},
      {"http://unknown.test/", "10.7.1.2", false, {}, {32}, 0},
      {"http://unknown.test/", "2001:db8::42", false, {}, {31}, 0},
      {"http://iphost.test/", "10.8.8.8", false, {}, {30}, 1},
      {"http://iphost.test/", "10.8.8.8", true, {}, {30, 31}, 1},
      {"http://iphost.test/", "10.9.9.9", true, {}, {30}, 1},
      // Duplicates go, first occurrences stay in order.
      {"http://dups.test/", "", false, {}, {12, 13, 14}, 1},
      {"http://nothing.test/", "", false, {5, 7, 5}, {5, 7}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.ip);
    KxDatabase_70& db = c.supplementalIp ? *supplemental.db : *plain.db;
    // The cases share two databases whose counters keep growing, so only the difference is
    // compared.
    const std::uint64_t lookups = db.GetHostnameLookups();
    KxCategoryListType cats = c.before;
    // A value put in beforehand, so that a Find that touched the attributes would show.
    KxAttributeListType attrs = {7};
    db.Find(Url(c.url, c.ip), cats, attrs);
    EXPECT_EQ(c.expected, cats);
    EXPECT_EQ(c.hostnameLookups, db.GetHostnameLookups() - lookups);
    EXPECT_EQ(KxAttributeListType{7}, attrs);
  }
}

TEST_F(KxDatabaseLookupTest, CategoriesForIpAreNotSupported) {
  kxtest::LogCapture cap("FilteringService.Database.Lookup", kstr::diag::LV_DEBUG);
  KxCategoryListType cats = {1, 2};
  plain.db->GetCategoriesForIP(Url("http://iphost.test/"), cats);
  EXPECT_TRUE(cats.empty());
  EXPECT_TRUE(cap.Has(kstr::diag::LV_WARN, "KxDatabase_70::GetCategoriesForIP: not supported in Varquell."));
  KxCategoryListType found;
  KxAttributeListType attrs;
  plain.db->Find(Url("http://dups.test/"), found, attrs);
  EXPECT_TRUE(cap.Has(kstr::diag::LV_DEBUG, "KxDatabase_70::Find: DDB num cats 3: 12 13 14 "));
}

// The site index's bisection must give exactly what the linear scan gives.
namespace {

// Random lower-case names over a small alphabet, with runs that share a
// prefix; `noPrefixes` keeps every name from being a prefix of another.
std::vector<std::string> RandomNames(std::mt19937& rng, size_t count, bool noPrefixes) {
  static const char kAlphabet[] = {'a', 'b', '/', '.', 'c', '\xe9'};
  std::set<std::string, bool (*)(const std::string&, const std::string&)> names(
      &kxdbgen::KxMasterDbBuilder::FilenameLess);
  while (names.size() < count) {
    std::string n;
    if (noPrefixes) {
      for (int i = 0; i < 7; ++i) n += kAlphabet[rng() % 6];
      n += '$';
    } else if (!names.empty() && rng() % 3 == 0) {
      auto it = names.begin();
      std::advance(it, rng() % names.size());
      n = it->substr(0, 1 + rng() % it->size());
      for (unsigned i = rng() % 4; i > 0; --i) n += kAlphabet[rng() % 6];
    } else {
      for (unsigned i = 1 + rng() % 6; i > 0; --i) n += kAlphabet[rng() % 6];
    }
    names.insert(n);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// A cursor on the first filename entry of the site's first protocol entry.
KxMappedMemoryManager::Reference FirstFilename(KxDatabase_70& db, std::uint32_t siteOffset, unsigned& count) {
  KxMappedMemoryManager::Reference ref;
  db.GetSiteData().Get(siteOffset, ref);
  KxDBFormat::Skip(ref, 2);
  KxDBFormat::ReadExtValue(ref);
  KxDBFormat::ReadExtValue(ref);  // protocol entries
  KxDBFormat::ReadExtValue(ref);  // entry length
  KxDBFormat::ReadShort(ref);     // service
  KxCategoryListType ignored;
  db.ReadCategories(ref, ignored);
  count = KxDBFormat::ReadExtValue(ref);
  return ref;
}

}  // namespace

// Lists 3, 7 and 11 have no name that begins another, while the others may, so that both forms of
// bisection come into play. The counts at the end prove that each ran at least once.
TEST(KxDatabaseFilenameSearchTest, BisectionAgreesWithLinearScan) {
  kxtest::TempCwd cwd;
  Agents agents;
  // A fixed seed, so a failing list and query come back on the next run.
  std::mt19937 rng(20240611);
  std::uint64_t ranged = 0, plainBisections = 0, checked = 0;
  for (int list = 0; list < 14; ++list) {
    const bool noPrefixes = list % 4 == 3;
    const std::vector<std::string> names = RandomNames(rng, 100 + rng() % 1901, noPrefixes);
    kxdbgen::KxMasterDbBuilder b;
    kxdbgen::DbInfo info;
    info.version = 100 + list;
    b.SetInfo(info);
    kxdbgen::Site site = SimpleSite({"files.test"}, {}, {1});
    for (size_t i = 0; i < names.size(); ++i) {
      // Some entries carry no category, like real lists do.
      std::vector<std::uint16_t> cats;
      // Entries 5, 16, 27 and so on get none, which tests a match that replaces earlier categories
      // with an empty list. The others get a number of their own, so a result tells which entry
      // won.
      if (i % 11 != 5) cats.push_back(static_cast<std::uint16_t>(2 + i));
      site.protocols[0].filenames.push_back({names[i], cats});
    }
    b.AddSite(site);
    const std::string file = "list" + std::to_string(list) + ".db";
    b.Write(file, false);
    KxDBSaver saver;
    Loaded l = LoadDb(file, saver);
    ASSERT_TRUE(l.db);
    for (int q = 0; q < 300; ++q) {
      std::string query;
      if (rng() % 4 == 0) {
        for (unsigned i = 1 + rng() % 8; i > 0; --i) query += "ab/.c\xe9"[rng() % 6];
      } else {
        // Starts from an existing name, cut in about two of three cases and then given up to 3
        // more bytes, so that exact hits, prefix hits and near misses can all occur.
        query = names[rng() % names.size()];
        if (rng() % 3 != 0) query = query.substr(0, rng() % (query.size() + 1));
        for (unsigned i = rng() % 4; i > 0; --i) query += "ab/.c\xe9"[rng() % 6];
      }
      unsigned n = 0;
      KxMappedMemoryManager::Reference linearRef = FirstFilename(*l.db, b.SiteOffsets(295)[0], n);
      ASSERT_EQ(names.size(), n);
      // Copied before either search moves the cursor, since both must start at the first entry.
      KxMappedMemoryManager::Reference bisectRef = linearRef;
      KxCategoryListType linear = {0xEEEE}, bisect = {0xEEEE};
      const bool linearFound = l.db->LookupFilenameLinear(linearRef, query, 0, n, linear);
      const std::uint64_t modified = l.db->GetModifiedBinaryFilenameSearches();
      const std::uint64_t binary = l.db->GetBinaryFilenameSearches();
      const bool bisectFound = l.db->LookupFilenameBinary(bisectRef, query, n, bisect);
      ranged += l.db->GetModifiedBinaryFilenameSearches() - modified;
      plainBisections += l.db->GetBinaryFilenameSearches() - binary;
      ASSERT_EQ(linearFound, bisectFound) << "list " << list << " query " << query;
      if (linearFound) {
        ASSERT_EQ(linear, bisect) << "list " << list << " query " << query;
      }
      ++checked;
    }
  }
  EXPECT_EQ(14u * 300u, checked);
  EXPECT_GT(ranged, 0u);
  EXPECT_GT(plainBisections, 0u);
}
