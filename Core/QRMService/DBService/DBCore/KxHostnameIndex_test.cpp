#include "KxHostnameIndex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KxDBFormat.h"
#include "KxDbByteWriter.h"
#include "KxEncryptedInputFile.h"
#include "KxLookup3.h"
#include "TempCwd.h"
#include "cKXException.h"

namespace {

using kxdbgen::KxDbByteWriter;
typedef std::vector<HostnameIndexValue_t> Values;

// Writes name-list triples (domains, hostnames, TLDs) back to back, one per
// "site", each followed by a 2-byte site marker, indexes them and maps.
struct Fixture {
  explicit Fixture(const std::vector<std::vector<std::vector<std::string>>>& sites, unsigned runMemory = 13 * 2) {
    KxDbByteWriter w;
    for (const auto& lists : sites) {
      for (const auto& list : lists) {
        w.Compact(static_cast<unsigned>(list.size()));
        for (const std::string& n : list) w.String(n);
      }
      siteOffsets.push_back(static_cast<unsigned>(w.Size()));
      w.U16(0xBE11);
    }
    kxtest::WriteFile("db", w.Bytes());
    KxEncryptedInputFile in(65536);
    in.SetEncryption(false);
    in.Open("db", "rb");
    index.InitializeFile(KxPath("h.idx"), false, 1, 1, 1, runMemory);
    for (size_t s = 0; s < sites.size(); ++s) {
      index.IndexDomainsAndHostnames(in);
      EXPECT_EQ(in.Tell(), siteOffsets[s]);
      in.Skip(2);
    }
    index.FinalizeFile();
    index.Map("h.idx", 32, 1 << 20, false, true);
    db.Map("db", 32, 1 << 20, false, true);
  }
  std::string NameAt(unsigned hostOffset) {
    KxMappedMemoryManager::Reference r = db.Get(hostOffset);
    std::string s;
    KxDBFormat::ReadString(r, s);
    return s;
  }
  std::vector<unsigned> siteOffsets;
  KxHostnameIndex index;
  KxMappedMemoryManager db;
};

std::vector<unsigned> Sites(const Values& v) {
  std::vector<unsigned> out;
  for (const auto& e : v) out.push_back(static_cast<unsigned>(e.siteOffset));
  return out;
}

TEST(KxHostnameIndex, KindsOrderAndHostOffsets) {
  kxtest::TempCwd cwd;
  // Site 0 lists "same.example" as a domain and as a hostname; site 1 has
  // empty lists; site 2 has a TLD.
  Fixture f({{{"same.example"}, {"www.other.example", "same.example"}, {}}, {{}, {}, {}}, {{}, {}, {"example"}}});
  EXPECT_EQ(f.index.GetSize(), 4u);
  Values host;
  EXPECT_TRUE(f.index.FindHostname("same.example", host));
  ASSERT_EQ(host.size(), 2u);
  EXPECT_EQ(host[0].type, KxHostnameIndex::KX_HOSTNAME);
  EXPECT_EQ(host[1].type, KxHostnameIndex::KX_DOMAIN);
  EXPECT_EQ(f.NameAt(host[0].hostOffset), "same.example");
  EXPECT_EQ(host[0].siteOffset, f.siteOffsets[0]);
  Values domain;
  EXPECT_TRUE(f.index.FindDomain("same.example", domain));
  ASSERT_EQ(domain.size(), 1u);
  EXPECT_EQ(domain[0].type, KxHostnameIndex::KX_DOMAIN);
  Values tld;
  EXPECT_TRUE(f.index.FindDomain("example", tld));
  EXPECT_EQ(Sites(tld), (std::vector<unsigned>{f.siteOffsets[2]}));
  Values none;
  EXPECT_FALSE(f.index.FindHostname("missing.example", none));
  EXPECT_TRUE(f.index.FindDomain("www.other.example", none));  // a hostname-kind match only
  EXPECT_TRUE(none.empty());
}

TEST(KxHostnameIndex, EqualKeysWalkBothWays) {
  kxtest::TempCwd cwd;
  const std::vector<std::vector<std::string>> dup = {{"dup.example"}, {}, {}};
  {
    // Three equal keys in one run (file order = site order): the search
    // lands on the middle one.
    Fixture f({dup, dup, dup}, 1 << 20);
    Values v;
    ASSERT_TRUE(f.index.FindDomain("dup.example", v));
    EXPECT_EQ(Sites(v), (std::vector<unsigned>{f.siteOffsets[1], f.siteOffsets[2], f.siteOffsets[0]}));
  }
  {
    // Equal keys at the very start and end of the file, among others.
    std::vector<std::vector<std::vector<std::string>>> sites;
    for (int i = 0; i < 9; ++i) sites.push_back({{"n" + std::to_string(i) + ".example"}, {}, {}});
    sites.push_back(dup);
    sites.push_back(dup);
    Fixture f(sites);
    Values v;
    ASSERT_TRUE(f.index.FindDomain("dup.example", v));
    EXPECT_EQ(v.size(), 2u);
    for (int i = 0; i < 9; ++i) {
      Values one;
      ASSERT_TRUE(f.index.FindDomain("n" + std::to_string(i) + ".example", one));
      EXPECT_EQ(one.size(), 1u);
    }
  }
}

TEST(KxHostnameIndex, LongListsAndBadCounts) {
  kxtest::TempCwd cwd;
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back("h" + std::to_string(i));
  Fixture f({{many, {}, {}}});  // a count of 200 is a 5-byte compact value
  EXPECT_EQ(f.index.GetSize(), 200u);

  KxDbByteWriter w;
  w.Raw(std::string("\x80\x10\x00\x00\x00", 5));  // 268 million names in a 5-byte file
  kxtest::WriteFile("bad", w.Bytes());
  KxEncryptedInputFile in(256);
  in.SetEncryption(false);
  in.Open("bad", "rb");
  KxHostnameIndex::TempEntryList_t list;
  EXPECT_THROW(f.index.IndexDomainList(in, list), cKXException);
  EXPECT_EQ(list.capacity(), 0u);
}

}  // namespace
