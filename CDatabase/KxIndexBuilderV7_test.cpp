/*
 * Checks the version-7 indexes from end to end: each test generates a small database, indexes it
 * in the working directory and compares what the loaded indexes answer with offsets worked out
 * from the database bytes. The fixture's Index writes, opens and builds, and the small query
 * helpers then read from the handles it left open. Further tests cover the size limits, damaged
 * and stale files, a build with little memory and the lock between processes. The helpers depend
 * on the state of the latest Index call, so an index has to be built before they are asked.
 */
#include "KxIndexBuilderV7.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KxMasterDbBuilder.h"
#include "KxTestDatabaseHandle.h"
#include "KxTestEngine.h"
#include "KxTestHooks.h"

namespace {

using kxdbgen::KxMasterDbBuilder;
using kxdbgen::Site;
using kxurldbtest::Slurp;
using kxurldbtest::TestDatabaseHandle;
using kxurldbtest::TraceCapture;

// The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise spread
// ones over the higher bytes. The bytes 00 00 10 00 give 4096.
uint32_t Be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}

Site Named(std::vector<std::string> hosts, std::vector<std::string> domains = {}, std::vector<std::string> tlds = {}) {
  Site s;
  s.hostnames = std::move(hosts);
  s.domains = std::move(domains);
  s.tlds = std::move(tlds);
  return s;
}

// With an empty list the site still gets one protocol, which is how the tests obtain a site entry
// without names.
Site WithFiles(const std::vector<std::string>& names) {
  Site s = Named({});
  kxdbgen::Protocol http;
  for (const auto& n : names) http.filenames.push_back({n, {7}});
  s.protocols = {http};
  return s;
}

// Indexes a generated database "db" in the working directory and answers
// lookups through the loaded indexes.
class V7IndexTest : public kxurldbtest::EngineTest {
 protected:
  void TearDown() override {
    Close();
    kxurldbtest::EngineTest::TearDown();
  }
  // The buffer goes back before the file and the database are closed, since its control block was
  // set up with the buffer manager of that database. A second call finds nothing left to do.
  void Close() {
    if (m_hostOpen) {
      if (m_hostCB.m_buffer != nullptr) KxFileBufferManagerReleaseBuffer(&m_hostCB, m_hostCB.m_buffer);
      KxFileHandleDestroy(&m_hostFile);
      m_hostOpen = false;
    }
    m_db.reset();
  }
  // With write false the file "db" is indexed as it lies on disk, which the tests need for damaged
  // or reused databases; m_builder then keeps the state of the last written one.
  KX_ERROR_CODE Index(const KxMasterDbBuilder& b, uint8_t reuse = 0, uint8_t createOnly = 0, bool write = true) {
    Close();
    if (write) {
      KxMasterDbBuilder copy = b;
      copy.SetInfo({7, 6, 2026, 12, 13});
      copy.Write("db", false);
      m_builder = copy;
    }
    // Read after the write, so the offsets in the indexes can be looked up directly in m_bytes.
    m_bytes = Slurp("db");
    m_db = std::make_unique<TestDatabaseHandle>("db");
    EXPECT_TRUE(m_db->Ok());
    EXPECT_EQ(0, KxDatabaseDataInitIndexes(Data()));
    KX_ERROR_CODE rc = KxDatabaseDataIndex(Data(), m_db->File(), reuse, createOnly);
    // Host lookups read through a file buffer, so the fixture needs its own open host file and
    // control block. IP lookups work on memory alone.
    if (rc == 0 && !createOnly && std::filesystem::exists("host.7.byte.dat")) {
      EXPECT_EQ(0, KxHostIndexV7OpenFile(Data(), &m_hostFile, nullptr, 0, "rb", nullptr));
      m_hostOpen = true;
      KxFileBufferCBInit(&m_hostCB, Data()->m_hostIndexBufferManager, Data()->m_hostIndexChecksum, &m_hostFile);
    }
    return rc;
  }
  KxDatabaseData* Data() { return m_db->Data(); }

  // The first byte of site i's site section, as the index records it.
  uint32_t SiteStart(size_t i, uint16_t list = 295) {
    // The builder's offset is that of the site mark. Behind it come two bytes of mark and the
    // size, which takes five bytes when its first byte has the high bit set and one otherwise. A
    // mark at 100 followed by 0x20 gives 103, the same value the index builder records.
    uint32_t marker = m_builder.SiteOffsets(list)[i];
    return marker + 2 + ((uint8_t(m_bytes[marker + 2]) & 0x80) ? 5 : 1);
  }
  std::string StoredName(uint32_t offset) {
    // A length byte below 0x80 is the length itself, with the name right behind it. With the high
    // bit set, the length is the big-endian number in the next four bytes: at offset 200 the name
    // then starts at 205.
    uint32_t length = uint8_t(m_bytes[offset]), at = offset + 1;
    if (length & 0x80) length = Be32(m_bytes, offset + 1), at = offset + 5;
    return m_bytes.substr(at, length);
  }
  // Records of the name's hash item whose stored name is the name.
  std::vector<KxHostIndexV7Record> Hosts(const std::string& name) {
    // The item is found by hash and may hold records of other names too, so each record is
    // compared with the name stored at its offset. A null item gives an empty list.
    const KxHostIndexV7HashArrayItem* item = nullptr;
    EXPECT_EQ(0, KxHostIndexV7Find(Data()->m_hostIndex, &m_hostCB, &item, name.data(), uint16_t(name.size())));
    std::vector<KxHostIndexV7Record> out;
    for (uint32_t i = 0; item != nullptr && i < KxHostIndexV7ItemCount(item); ++i) {
      KxHostIndexV7Record r = KxHostIndexV7ItemRecord(item, i);
      if (StoredName(r.m_hostOffset) == name) out.push_back(r);
    }
    return out;
  }
  uint32_t Ip4(uint32_t address) {
    KxCEIPAddress a{};
    a.ipSize = 1;
    a.ipAddress.u6_addr32[0] = address;
    // Starts at a value other than 0, so a lookup that leaves the result unwritten is not taken
    // for "not found".
    uint32_t site = 7;
    EXPECT_EQ(0, KxIPIndexV7Find(Data()->m_ipIndex, &site, &a));
    return site;
  }
  const KxSiteIndexEntry* SiteEntry(uint32_t offset) { return KxSiteIndexV7Find(Data()->m_siteIndex, offset); }

  KxMasterDbBuilder m_builder;
  std::string m_bytes;
  std::unique_ptr<TestDatabaseHandle> m_db;
  KxFileHandle m_hostFile{};
  KxFileBufferCB m_hostCB{};
  // True only while m_hostFile and m_hostCB are set up; Close relies on it.
  bool m_hostOpen = false;
};

// Covers both site lists and names that occur as several kinds or in several sites. The expected
// files carry version 7 and ".byte" in their names, and their first four bytes read as text
// because the magic is big-endian.
TEST_F(V7IndexTest, BuildsTheFourFilesAndFindsEveryName) {
  KxMasterDbBuilder b;
  b.AddSite(Named({"www.alpha.test", "alpha.test"}, {"alpha.test"}, {"test"}));
  b.AddSite(Named({"beta.example"}, {"example"}, {"example"}));
  Site second = Named({"shared.test"});
  b.AddSite(second);
  b.AddSite(Named({"gamma.test"}), 305);
  b.AddSite(second, 305);  // the same name in two site records
  ASSERT_EQ(0, Index(b));
  for (auto [file, magic] : {std::pair{"host.7.byte.dat", "HiN2"}, {"ipindex.7.byte.dat", "IiN1"},
                             {"ip6index.7.byte.dat", "I6N1"}, {"siteIndex.7.byte.dat", "SiN2"}})
    EXPECT_EQ(magic, Slurp(file).substr(0, 4)) << file;

  const struct {
    std::string name;
    uint32_t kind;
    uint32_t site;
  } names[] = {{"www.alpha.test", KX_HOST_KIND_HOSTNAME, SiteStart(0)},
               {"alpha.test", KX_HOST_KIND_HOSTNAME, SiteStart(0)},
               {"beta.example", KX_HOST_KIND_HOSTNAME, SiteStart(1)},
               {"gamma.test", KX_HOST_KIND_HOSTNAME, SiteStart(0, 305)}};
  for (const auto& n : names) {
    auto found = Hosts(n.name);
    ASSERT_FALSE(found.empty()) << n.name;
    // The first record is enough here: "alpha.test" is also a domain, but its host name record
    // sorts first.
    EXPECT_EQ(n.site, found[0].m_siteOffset) << n.name;
  }
  // A name kept as host name and domain: one item, kinds in order.
  auto alpha = Hosts("alpha.test");
  ASSERT_EQ(2u, alpha.size());
  EXPECT_EQ(uint32_t(KX_HOST_KIND_HOSTNAME), alpha[0].m_host);
  EXPECT_EQ(uint32_t(KX_HOST_KIND_DOMAIN), alpha[1].m_host);
  auto example = Hosts("example");
  ASSERT_EQ(2u, example.size());
  EXPECT_EQ(uint32_t(KX_HOST_KIND_DOMAIN), example[0].m_host);
  EXPECT_EQ(uint32_t(KX_HOST_KIND_TLD), example[1].m_host);
  auto shared = Hosts("shared.test");
  ASSERT_EQ(2u, shared.size());
  // Records of one name and kind are ordered by the place of the name in the database. SiteStart
  // counts per list, so the second shared site is number 1 of list 305, behind "gamma.test".
  EXPECT_LT(shared[0].m_hostOffset, shared[1].m_hostOffset);
  EXPECT_EQ(SiteStart(2), shared[0].m_siteOffset);
  EXPECT_EQ(SiteStart(1, 305), shared[1].m_siteOffset);
  EXPECT_TRUE(Hosts("absent.test").empty());
}

// The range of site a contains the single address 0x0A010203 of site b, so the two cannot share a
// bin. That makes the order of the bins visible in the answers.
TEST_F(V7IndexTest, InnermostAddressWinsAndDuplicatesAreDropped) {
  KxMasterDbBuilder b;
  Site a = Named({"a.test"});
  a.ranges = {{0x0A000000, 0x0AFFFFFF}};
  Site bSite = Named({"b.test"});
  bSite.ipv4 = {0x0A010203, 0xC0000201};
  Site c = Named({"c.test"});
  c.ipv4 = {0xC0000201};  // also listed by b
  c.ipv6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}};
  for (const Site& s : {a, bSite, c}) b.AddSite(s);
  ASSERT_EQ(0, Index(b));
  // The single address is hit in the first bin, before the wide range is looked at. 0x0A090909
  // misses there and is found in the second bin; 0x0B000001 lies behind the end of the range and
  // is in neither.
  EXPECT_EQ(SiteStart(1), Ip4(0x0A010203));
  EXPECT_EQ(SiteStart(0), Ip4(0x0A090909));
  EXPECT_EQ(0u, Ip4(0x0B000001));
  // 3221225985 is 0xC0000201 in decimal.
  EXPECT_TRUE(TraceCapture::Contains(
      "KxIP4IndexV7BuildSave: Encountered duplicate IP range 3221225985 - 3221225985."));
  uint32_t dup = Ip4(0xC0000201);
  // The two entries have the same start and end, and the sort order does not look at the site, so
  // either may be the one that is kept.
  EXPECT_TRUE(dup == SiteStart(1) || dup == SiteStart(2));
  KxCEIPAddress six{};
  // Any size other than 1 selects the IPv6 index. The words are given as numbers, the highest
  // first, matching the bytes 20 01 0d b8 and the final 9 above.
  six.ipSize = 4;
  six.ipAddress.u6_addr32[0] = 0x20010db8;
  six.ipAddress.u6_addr32[3] = 9;
  uint32_t site = 0;
  ASSERT_EQ(0, KxIPIndexV7Find(Data()->m_ipIndex, &site, &six));
  EXPECT_EQ(SiteStart(2), site);
  auto* ip = static_cast<KxIPIndexV7*>(Data()->m_ipIndex);
  // One bin for the two single addresses, one for the range around the first of them.
  EXPECT_EQ(2u, ip->m_ipv4.m_numberOfBins);
}

// Checks the stored names of a site and the records of four fields that tie a name to longer names
// it is a prefix of, at each field width the name counts here call for.
TEST_F(V7IndexTest, SiteEntriesAndPrefixRanges) {
  KxMasterDbBuilder b;
  b.AddSite(WithFiles({"/a", "/a/b", "/a/b/c", "/a/c", "/b", "/c", "/d", "/e", "/f", "/g"}));
  Site noHttp = Named({"ftp.test"});
  noHttp.protocols = {kxdbgen::Protocol{21, {3}, {}}};
  b.AddSite(noHttp);
  b.AddSite(WithFiles({}));
  std::vector<std::string> many{"/a"};
  // Starting at 1001 gives the numbers the same length, so text order equals numeric order and
  // none is a prefix of another. "/a" is then the only prefix, with 254 names behind it.
  for (int i = 1; i < 255; ++i) many.push_back("/a/" + std::to_string(1000 + i));
  b.AddSite(WithFiles(many));                                          // 255: 2-byte fields
  b.AddSite(WithFiles(std::vector<std::string>(many.begin(), many.end() - 1)));  // 254: 1-byte fields
  ASSERT_EQ(0, Index(b));

  const KxSiteIndexEntry* ten = SiteEntry(SiteStart(0));
  ASSERT_NE(nullptr, ten);
  ASSERT_EQ(10u, ten->m_numberOfEntries);
  EXPECT_EQ("/a/b/c", StoredName(ten->m_dbOffsets[2]));
  ASSERT_NE(nullptr, ten->m_miscData);
  ASSERT_EQ(2u, ten->m_miscData->m_numberOfEntries);
  const auto* r = static_cast<const uint8_t*>(ten->m_miscData->m_entries);
  // In the first record, name 1 "/a/b" is a prefix of name 2 "/a/b/c"; in the second, name 0 "/a"
  // is a prefix of name 3 "/a/c".
  EXPECT_EQ((std::vector<int>{1, 1, 2, 2, 0, 255, 3, 3}), std::vector<int>(r, r + 8));

  // A site whose only protocol has no file names list of this kind gets no entry at all, while a
  // site made by WithFiles with no names gets an entry with count 0.
  EXPECT_EQ(nullptr, SiteEntry(SiteStart(1)));
  const KxSiteIndexEntry* empty = SiteEntry(SiteStart(2));
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(0u, empty->m_numberOfEntries);

  const KxSiteIndexEntry* wide = SiteEntry(SiteStart(3));
  ASSERT_NE(nullptr, wide);
  ASSERT_EQ(1u, wide->m_miscData->m_numberOfEntries);
  const auto* mid = static_cast<const uint16_t*>(wide->m_miscData->m_entries);
  // With 255 names the count reaches the all-ones value of a byte, so the fields widen to two
  // bytes and that value becomes 0xFFFF. The last name has index 254; with 254 names, below, it is
  // 253 in one-byte fields.
  EXPECT_EQ((std::vector<int>{0, 0xFFFF, 1, 254}), std::vector<int>(mid, mid + 4));
  const KxSiteIndexEntry* narrow = SiteEntry(SiteStart(4));
  const auto* low = static_cast<const uint8_t*>(narrow->m_miscData->m_entries);
  EXPECT_EQ((std::vector<int>{0, 0xFF, 1, 253}), std::vector<int>(low, low + 4));
  // The same step one width up: 65535 is the all-ones value of two bytes.
  EXPECT_EQ(4u, KxSiteIndexV7Width(65535));
  EXPECT_EQ(2u, KxSiteIndexV7Width(65534));
}

TEST_F(V7IndexTest, EmptyListsAndBadInput) {
  KxMasterDbBuilder none;
  none.AddSite(WithFiles({"/x"}));
  // Drops the messages collected so far, so the checks below see only those of this build.
  TraceCapture::Take();
  ASSERT_EQ(0, Index(none));  // no host names, no addresses, no second list
  EXPECT_FALSE(TraceCapture::Contains("Sitelist header not found"));
  EXPECT_FALSE(TraceCapture::Contains("Failed"));
  std::string host = Slurp("host.7.byte.dat");
  EXPECT_EQ(4096u, host.size());
  EXPECT_EQ(0u, Be32(host, 20));  // no sectors
  EXPECT_TRUE(Hosts("x.test").empty());
  // Magic, size, CRC and a bin count of 0, four bytes each. A lookup then has no bin to search and
  // answers 0.
  EXPECT_EQ(16u, Slurp("ipindex.7.byte.dat").size());
  EXPECT_EQ(0u, Ip4(1));

  // One name in 341 site records: its hash item cannot fit a sector.
  KxMasterDbBuilder crowded;
  // 341 is one record more than the 340 that still fit, as the second build below shows; the pair
  // pins the limit from both sides.
  for (int i = 0; i < 341; ++i) crowded.AddSite(Named({"same.test"}));
  EXPECT_EQ(82, Index(crowded));
  KxMasterDbBuilder fits;
  for (int i = 0; i < 340; ++i) fits.AddSite(Named({"same.test"}));
  ASSERT_EQ(0, Index(fits));  // the failed build's files are judged stale, not fatal
  EXPECT_EQ(340u, Hosts("same.test").size());

  // A damaged host marker stops the build; no index is loaded.
  KxMasterDbBuilder bad;
  bad.AddSite(Named({"m.test"}));
  bad.SetInfo({7, 6, 2026, 12, 13});
  bad.Write("db", false);
  std::string bytes = Slurp("db");
  // The assert on the two mark bytes guards the distance of 15, so a change in the record layout
  // shows up here and not as a puzzling result later.
  const size_t hostMarker = bad.SiteOffsets(295)[0] - 15;  // the record of one six-letter name
  ASSERT_EQ(std::string("\x7a\xc0", 2), bytes.substr(hostMarker, 2));
  bytes[hostMarker] = 0x7B;
  kxtest::WriteFile("db", bytes);
  // Indexed without rewriting, or the damage would be lost. The 82 is the format error for a wrong
  // host mark.
  EXPECT_EQ(82, Index(bad, 0, 0, false));
  // The index objects exist since KxDatabaseDataInitIndexes; their null members show that no load
  // took place after the failed build.
  EXPECT_EQ(nullptr, static_cast<KxHostIndexV7*>(Data()->m_hostIndex)->m_sectorIndex);
  EXPECT_EQ(nullptr, Data()->m_siteIndex->m_entries);

  // Reuse with create-only: nothing is touched.
  std::filesystem::remove("siteIndex.7.byte.dat");
  // With a file missing, a load would have nothing to read, so the success shows that neither a
  // build nor a load ran.
  EXPECT_EQ(0, KxIndexBuilderV7Create(Data(), m_db->File(), 1, 1));
  EXPECT_FALSE(std::filesystem::exists("siteIndex.7.byte.dat"));
}

// Builds the same database twice, the second time with a tiny memory budget, and expects equal
// answers. The sites alternate between the two lists so that both contribute.
TEST_F(V7IndexTest, SpilledBuildAnswersAsTheInMemoryOne) {
  KxMasterDbBuilder b;
  for (int i = 0; i < 300; ++i) {
    Site s = Named({"h" + std::to_string(i) + ".test", "shared.test"}, {"d" + std::to_string(i % 7) + ".test"});
    s.ipv4 = {0x0A000000u + uint32_t(i)};
    // Each site gets 16 addresses right behind those of the site before it: site 1 has 0x0B000010
    // to 0x0B00001F. The ranges touch but do not overlap.
    s.ranges = {{0x0B000000u + uint32_t(i) * 16, 0x0B000000u + uint32_t(i) * 16 + 15}};
    kxdbgen::Protocol http;
    for (int k = 0; k < 12; ++k) http.filenames.push_back({"/p" + std::to_string(k % 3) + "/" + std::to_string(k), {}});
    s.protocols = {http};
    b.AddSite(s, i % 2 ? 305 : 295);
  }
  // Flattens the answers for every seventh site into one list of numbers, so that two builds
  // compare in one step. An absent host record makes at(0) throw, which fails the test.
  auto answers = [&] {
    std::vector<uint64_t> out;
    for (int i = 0; i < 300; i += 7) {
      for (const auto& r : Hosts("h" + std::to_string(i) + ".test")) out.push_back(r.m_siteOffset);
      out.push_back(Ip4(0x0A000000u + uint32_t(i)));
      out.push_back(Ip4(0x0B000000u + uint32_t(i) * 16 + 3));
      const KxSiteIndexEntry* e = SiteEntry(Hosts("h" + std::to_string(i) + ".test").at(0).m_siteOffset);
      // Name count in the high 32 bits, record count in the low 32 bits; 0 stands for a missing
      // entry.
      out.push_back(e ? uint64_t(e->m_numberOfEntries) << 32 | e->m_miscData->m_numberOfEntries : 0);
    }
    out.push_back(Hosts("shared.test").size());
    out.push_back(Hosts("d3.test").size());
    return out;
  };
  ASSERT_EQ(0, Index(b));
  const std::vector<uint64_t> inMemory = answers();
  // 300 records of one name stay below the limit of 340, so the item still fits a sector.
  EXPECT_EQ(300u, Hosts("shared.test").size());

  KxTestSetIndexMemoryBudget(4096);
  ASSERT_EQ(0, Index(b));
  EXPECT_EQ(inMemory, answers());
  // Searches for the index name with a further dot behind it, which matches leftover work files
  // but not the finished index itself.
  for (const auto& entry : std::filesystem::directory_iterator("."))
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find("host.7.byte.dat.")) << entry.path();
}

// Damages one index file at a time and watches the reuse flag. The flag starts at 1 on each call,
// as validation only clears it.
TEST_F(V7IndexTest, ValidationDecidesReuse) {
  KxMasterDbBuilder b;
  for (int i = 0; i < 50; ++i) b.AddSite(Named({"n" + std::to_string(i) + ".test"}));
  ASSERT_EQ(0, Index(b));
  Close();
  auto reuse = [&] {
    KxDatabaseData* d = Data();
    uint8_t flag = 1;
    EXPECT_EQ(0, KxIndexBuilderV7ValidateFiles(d, &flag));
    return flag;
  };
  auto open = [&] {
    m_db = std::make_unique<TestDatabaseHandle>("db");
    EXPECT_EQ(0, KxDatabaseDataInitIndexes(Data()));
  };
  open();
  EXPECT_EQ(1, reuse());
  const std::string good = Slurp("host.7.byte.dat");
  std::string flipped = good;
  // The flipped bit lies behind the first 4096 bytes and leaves magic and length as they were, so
  // only the CRC can tell. With the CRC check off the same file passes.
  flipped[4096 + 100] ^= 0x40;
  kxtest::WriteFile("host.7.byte.dat", flipped);
  KxCategorizationEngineSetCRC32Validation(1);
  EXPECT_EQ(0, reuse());
  KxCategorizationEngineSetCRC32Validation(0);
  EXPECT_EQ(1, reuse());
  kxtest::WriteFile("host.7.byte.dat", good + "x");  // stored size no longer the length
  EXPECT_EQ(0, reuse());
  kxtest::WriteFile("host.7.byte.dat", good);
  // The host file was restored just before, so the changed magic of the site index is the only
  // reason left for refusing reuse.
  kxtest::WriteFile("siteIndex.7.byte.dat", std::string("XXXX") + Slurp("siteIndex.7.byte.dat").substr(4));
  TraceCapture::Take();
  EXPECT_EQ(0, reuse());  // a foreign magic is stale, not an error
  m_db.reset();

  // A rebuild from a cleared flag answers as before.
  ASSERT_EQ(0, Index(b, 1, 0, false));
  EXPECT_EQ("SiN2", Slurp("siteIndex.7.byte.dat").substr(0, 4));
  EXPECT_EQ(1u, Hosts("n7.test").size());
  EXPECT_EQ(0, KxIndexBuilderV7RemoveIndexFiles(Data()));
  EXPECT_FALSE(std::filesystem::exists("host.7.byte.dat"));
  EXPECT_EQ(0, KxIndexBuilderV7RemoveIndexFiles(Data()));  // already gone
}

// Uses a second process because the lock must vanish with its holder, even when that holder gets
// no chance to clean up.
TEST_F(V7IndexTest, KilledIndexerDoesNotBlockARebuild) {
  KxMasterDbBuilder b;
  b.AddSite(Named({"k.test"}));
  ASSERT_EQ(0, Index(b));
  // The parent gives up its own handles before the fork, so the child is the only one holding the
  // indexes.
  Close();
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // indexes (reusing the files), keeps the read lock, waits to be killed
    char c = Index(b, 1, 0, false) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    // Should a signal end the pause, the child leaves at once and does not run the remaining tests
    // a second time.
    _exit(0);
  }
  // With the write end closed here, a child that dies early makes the read return 0, and the
  // assert fails in place of a wait without end.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  close(ready[0]);
  ASSERT_EQ('y', c);
  EXPECT_EQ(94, Index(b, 0, 0, false));  // a live reader keeps the builder out
  // SIGKILL cannot be caught, so the child runs no cleanup. The wait makes sure it is gone before
  // the rebuild asks for the lock.
  ASSERT_EQ(0, kill(pid, SIGKILL));
  ASSERT_EQ(pid, waitpid(pid, nullptr, 0));
  ASSERT_EQ(0, Index(b, 0, 0, false));
  EXPECT_EQ(1u, Hosts("k.test").size());
}

}  // namespace
