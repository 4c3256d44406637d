// Round trip: a database written by the builder (from a JSON description) is
// opened by the service's reader, its checksum holds, every section reads
// back, and the five indexes built from it find every site.
#include "KxMasterDbBuilder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "KxCRC.h"
#include "KxDBFormat.h"
#include "KxDBInputFile.h"
#include "KxEncryptedInputFile.h"
#include "KxIndexBuildForTests.h"
#include "KxMasterDbDescription.h"
#include "TempCwd.h"

namespace {

using namespace kxdbgen;

const char* kDescription = R"({
  "info": {"version": 7123, "previousVersion": 7122, "year": 2024, "month": 6, "day": 30},
  "rtxu": {"updateType": 3, "eventId": 44, "reasonId": 55},
  "logicalEof": true,
  "sites": [
    {"domains": ["example.com"], "hosts": ["www.example.com"], "tlds": ["com"],
     "ipv4": ["192.0.2.1", "198.51.100.7"], "ipv6": ["2001:db8::1"],
     "ranges": [["203.0.113.0", "203.0.113.255"]],
     "protocols": [{"service": "http", "categories": [12, 13],
                    "paths": [{"path": "b/index.html", "categories": [40]},
                              {"path": "\u00e9t\u00e9", "categories": [41]},
                              {"path": "a", "categories": [42]}]},
                   {"service": 130, "categories": [14]}]},
    {"domains": [], "hosts": ["host.only.test"], "ipv4": ["10.0.0.9"]}
  ],
  "sites71": [
    {"domains": ["second.test"], "ipv6": ["2001:db8::100"]}
  ],
  "sections": [
    {"id": 290, "items": [{"list": [[{"u16": 1}, {"string": "Adult"}], [{"u16": 2}, {"string": "News"}]]},
                          {"entry": {"type": 7, "items": [{"compact": 300}, {"u32": 4}]}},
                          {"entry2": {"first": 1, "second": 2, "items": [{"u8": 9}]}}]},
    {"id": 279, "hex": "0102ff"}
  ]
})";

std::string BuilderSlurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Section(KxDBInputFile& db, unsigned short id) {
  const KxDBDirectoryEntryType* e = db.GetDirectoryEntry(id);
  if (!e) return "<none>";
  db.SetFilePosition(e->m_headerOffset.GetValue());
  std::string bytes(e->m_headerSize.GetValue(), '\0');
  db.GetInputStream().Read(bytes.data(), bytes.size());
  return bytes;
}

TEST(KxMasterDbBuilder, JsonRoundTripThroughTheReaderAndIndexes) {
  kxtest::TempCwd cwd;
  // Both passes write the same file name, so the encrypted database replaces the plain one and
  // must meet the same expectations.
  for (bool encrypted : {false, true}) {
    KxMasterDbBuilder builder;
    LoadDescription(kDescription, builder);
    builder.Write("master.db", encrypted);
    const std::string raw = BuilderSlurp("master.db");
    // Only the encrypted pass is tested here: its size must be a multiple of 8. For a plain file
    // the left side is true whatever the size.
    EXPECT_EQ(raw.size() % 8 == 0 || !encrypted, true);

    KxDBInputFile db;
    db.Open("master.db");
    // The reader is told whether the file is encrypted before LoadHeader, since the header is read
    // in that mode too.
    db.SetEncryption(encrypted);
    db.LoadHeader();
    // The header checksum is the CRC of the plaintext from byte 8.
    KxEncryptedInputFile plain(65536);
    plain.SetEncryption(encrypted);
    plain.Open("master.db", "rb");
    plain.Seek(8, SEEK_SET);
    const unsigned checksum = KxCRC::Crc32File(plain);
    EXPECT_EQ(checksum, db.GetChecksum());

    EXPECT_EQ(db.GetCurrentVersion(), 7123u);
    EXPECT_EQ(db.GetPreviousVersion(), 7122u);
    unsigned short y, m, d;
    db.GetDate(y, m, d);
    // Folds the date into one number so that one check covers all three parts: 2024 * 10000 + 6 *
    // 100 + 30 = 20240630.
    EXPECT_EQ(y * 10000 + m * 100 + d, 20240630);
    KxDBRTxUInfoType rtxu;
    db.LoadRTxUInfo(rtxu);
    EXPECT_EQ(rtxu.m_updateType.GetValue(), 3);
    EXPECT_EQ(rtxu.m_eventId.GetValue(), 44u);
    EXPECT_EQ(rtxu.m_reasonId.GetValue(), 55u);
    unsigned sites = 0;
    db.GetSiteCount(sites);
    // The count spans both lists: two entries in "sites" and one in "sites71".
    EXPECT_EQ(sites, 3u);
    EXPECT_EQ(Section(db, 279), std::string("\x01\x02\xff", 3));
    const std::string cats = Section(db, 290);
    // The list opens with its count, 2, and each string with its length. The entry is type 0007,
    // size 9, then compact 300 as the five bytes 80 00 00 01 2C and the u32 in four. The entry2 is
    // 0001, 0002, size 1, then 09. That makes 34 bytes, and the length is passed because the text
    // holds zeros. The literal is split before "Adult" because \x05 would otherwise take in the
    // hex digits "Ad".
    EXPECT_EQ(cats, std::string("\x02\x00\x01\x05" "Adult" "\x00\x02\x04" "News"
                                "\x00\x07\x09\x80\x00\x00\x01\x2C\x00\x00\x00\x04"
                                "\x00\x01\x00\x02\x01\x09", 34));
    const KxDBDirectoryEntryType* eof = db.GetDirectoryEntry(261);
    ASSERT_NE(eof, nullptr);
    // The expected end is the size of the unencrypted image in both passes, not the size of the
    // file on disk.
    EXPECT_EQ(db.GetLogicalEOF(), static_cast<long>(builder.Build(false).size()));

    fortests::Indexes idx(0);
    fortests::BuildAndMap(db, idx, encrypted, checksum, 1 << 20);
    // Offsets come back in the order the sites were added to that list, so [0] is example.com and
    // [1] is host.only.test. "sites" goes to 295 and "sites71" to 305.
    const std::vector<unsigned> offsets70 = builder.SiteOffsets(295);
    const std::vector<unsigned> offsets71 = builder.SiteOffsets(305);
    unsigned site = 0;
    EXPECT_TRUE(idx.ip.FindIp(0xC0000201u, site));
    EXPECT_EQ(site, offsets70[0]);
    EXPECT_TRUE(idx.ip.FindIp(0x0A000009u, site));
    EXPECT_EQ(site, offsets70[1]);
    EXPECT_TRUE(idx.range.FindIp(0xCB007180u, site));
    EXPECT_EQ(site, offsets70[0]);
    IPv6IndexKey_t v6{};
    inet_pton(AF_INET6, "2001:db8::100", v6.data);
    EXPECT_TRUE(idx.v6.FindIp(v6, site));
    EXPECT_EQ(site, offsets71[0]);
    std::vector<HostnameIndexValue_t> hosts;
    EXPECT_TRUE(idx.host.FindHostname("host.only.test", hosts));
    // An ASSERT, because the next line indexes hosts[0].
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].siteOffset, offsets70[1]);
    hosts.clear();
    EXPECT_TRUE(idx.host.FindDomain("com", hosts));

    // The site data at the site offset: marker, size, protocols, categories,
    // filenames in signed-byte order (the UTF-8 "été" sorts first).
    KxMappedMemoryManager data;
    data.Map("master.db", 64, 1 << 20, encrypted, true);
    // The reference acts as a cursor: each Read call below moves it on, so the calls must follow
    // the stored layout exactly, including the values that are read and dropped.
    KxMappedMemoryManager::Reference r = data.Get(offsets70[0]);
    EXPECT_EQ(KxDBFormat::ReadShort(r), 0xBE11);
    KxDBFormat::ReadExtValue(r);
    EXPECT_EQ(KxDBFormat::ReadExtValue(r), 2u);
    KxDBFormat::ReadExtValue(r);
    EXPECT_EQ(KxDBFormat::ReadShort(r), 2);
    EXPECT_EQ(KxDBFormat::ReadExtValue(r), 2u);
    EXPECT_EQ(KxDBFormat::ReadShort(r), 12);
    EXPECT_EQ(KxDBFormat::ReadShort(r), 13);
    EXPECT_EQ(KxDBFormat::ReadExtValue(r), 3u);
    std::vector<std::string> names;
    // Each path was given one category, so one value and one short after the name bring the cursor
    // to the next name. A path with more categories would need more reads here.
    for (int i = 0; i < 3; ++i) {
      std::string n;
      KxDBFormat::ReadString(r, n);
      names.push_back(n);
      KxDBFormat::ReadExtValue(r);
      KxDBFormat::ReadShort(r);
    }
    // As signed bytes 0xC3 is -61 while "a" is 97, which puts the accented name first; unsigned
    // order would put it last.
    EXPECT_EQ(names, (std::vector<std::string>{"\xC3\xA9t\xC3\xA9", "a", "b/index.html"}));
    r.Release();
    EXPECT_EQ(idx.site.GetSitesIndexed(), 0u);  // no list reaches 100 filenames
  }
}

TEST(KxMasterDbBuilder, SyntheticSitesAreIndexed) {
  kxtest::TempCwd cwd;
  KxMasterDbBuilder builder;
  DbInfo info;
  info.version = 1;
  builder.SetInfo(info);
  AddSyntheticSites(builder, 300, 1);
  builder.Write("syn.db", true);
  KxDBInputFile db;
  db.Open("syn.db");
  db.SetEncryption(true);
  db.LoadHeader();
  fortests::Indexes idx(1);
  fortests::BuildAndMap(db, idx, true, db.GetChecksum(), 4096);
  // The sizes follow from the generator's rules for 300 sites: one IPv4 address each, a domain and
  // a host each (600), an IPv6 address for every tenth site (30) and a range for every fiftieth
  // (6).
  EXPECT_EQ(idx.ip.GetSize(), 300u);
  EXPECT_EQ(idx.host.GetSize(), 600u);
  EXPECT_EQ(idx.v6.GetSize(), 30u);
  EXPECT_EQ(idx.range.GetSize(), 6u);
  // 2000 / (i + 1) is at least 100 for i from 0 to 19, whatever the random extra adds, so 19 is a
  // lower bound and not the exact figure.
  EXPECT_GE(idx.site.GetSize(), 19u);  // the first sites carry 100 paths or more
  std::vector<HostnameIndexValue_t> hosts;
  EXPECT_TRUE(idx.host.FindHostname("www.site299.example", hosts));
  EXPECT_EQ(hosts[0].siteOffset, builder.SiteOffsets(295)[299]);
}

// Categories stand at their positions, the positions between them empty
// (65535); priorities and attributes only where given; protocols in 307.
TEST(KxMasterDbBuilder, CategoryAndProtocolListsFromTheirOwnFields) {
  kxtest::TempCwd cwd;
  KxMasterDbBuilder builder;
  LoadDescription(R"({
    "categories": [{"number": 3, "name": "News", "description": "d", "parent": 1, "disposition": 4,
                    "priority": 9, "hierarchy": 2, "severity": 3},
                   {"number": 1, "name": "Adult"}],
    "protocols": {"groups": [{"number": 5, "name": "Web"}],
                  "protocols": [{"number": 7, "group": 5, "name": "HTTP", "disposition": 4, "criteria": ["c"]}]}
  })",
                  builder);
  builder.Write("lists.db", false);
  KxDBInputFile db;
  db.Open("lists.db");
  db.SetEncryption(false);
  db.LoadHeader();
  // The bytes of a literal, its zeros included.
  auto bytes = [](const auto& literal) { return std::string(literal, sizeof literal - 1); };
  // Category 3 is listed before category 1, yet the section runs 1, empty, 3: position follows the
  // number, not the input order. The empty position is ff ff and ten zero bytes. Lengths of names
  // and descriptions take two bytes here, as in 00 04 before "News".
  EXPECT_EQ(Section(db, 290), bytes("\0\0\0\0\0\x03"
                                    "\0\x01\0\0\0\0\0\0\0\0\0\x01\0\0\0\x05" "Adult" "\0\0"
                                    "\xff\xff\0\0\0\0\0\0\0\0\0\0"
                                    "\0\x03\0\x01\0\0\0\0\0\x04\0\x01\0\0\0\x04" "News" "\0\x01" "d"));
  EXPECT_EQ(Section(db, 294), bytes("\x01\0\x03\0\x09"));
  // Two attributes, both for category 3: type 2 (hierarchy) with value 2, then type 3 (severity)
  // with value 3. Category 1 was given none and adds nothing.
  EXPECT_EQ(Section(db, 311), bytes("\x02\0\x03\0\x02\0\x02\0\x03\0\x03\0\x03"));
  // One group, number 5, with one name in language 0, then one protocol, number 7 in group 5, with
  // disposition 4, one name and one criterion. String lengths take a single byte in this section.
  EXPECT_EQ(Section(db, 307), bytes("\x01\0\x05\x01\0\0\x03" "Web"
                                    "\x01\0\x07\0\x05\0\0\0\x04\0\0\0\0\x01\0\0\x04" "HTTP" "\x01\x01" "c"));
}

TEST(KxMasterDbBuilder, BadDescriptionsNameTheField) {
  // Each pair is a description that must be refused and a piece of text its message must contain.
  // Several sit just past a limit: 256 for a u8, 65535 for a category number, one lone hex digit.
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", "top level"},
      {R"({"sites": [{"ipv4": ["300.1.1.1"]}]})", "sites[0].ipv4"},
      {R"({"sites": [{"protocols": [{"service": "gopherx"}]}]})", "gopherx"},
      {R"({"sections": [{"id": 295, "hex": "00"}]})", "295"},
      {R"({"sections": [{"id": 290, "hex": "0"}]})", "odd"},
      {R"({"sections": [{"id": 290, "items": [{"u8": 256}]}]})", "u8"},
      {R"({"info": {"version": -1}})", "info.version"},
      {R"({"categories": [{"number": 2, "name": "a"}, {"number": 2, "name": "b"}]})", "categories[1].number 2"},
      {R"({"categories": [{"number": 0, "name": "a"}]})", "categories[0].number"},
      {R"({"categories": [{"number": 65535, "name": "a"}]})", "categories[0].number"},
      {R"({"categories": [{"number": 1}]})", "categories[0].name"},
      {R"({"categories": [], "sections": [{"id": 311, "hex": "00"}]})", "311"},
      {R"({"protocols": {"protocols": [{"number": 1, "group": 2, "name": "x"}]}})", "protocols.protocols[0].group 2"},
      {R"({"protocols": {}, "sections": [{"id": 307, "hex": "00"}]})", "307"},
  };
  // Each case gets a new builder, since a refused description may already have handed over part of
  // its data.
  for (const auto& c : cases) {
    KxMasterDbBuilder b;
    try {
      LoadDescription(c.first, b);
      // Reached only when nothing was thrown; it records the accepted description and lets the
      // other cases run.
      ADD_FAILURE() << c.first;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos) << e.what();
    }
  }
}

}  // namespace
