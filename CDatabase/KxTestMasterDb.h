// Test support: small master databases and update files written by the
// generator's builder, and the engine set-up that reads enciphered ones.
#ifndef KXTESTMASTERDB_H
#define KXTESTMASTERDB_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "KxCategorySections.h"
#include "KxEncryptedFile.h"
#include "KxMasterDbBuilder.h"
#include "KxMtuSection.h"
#include "KxRegexListSection.h"

namespace kxurldbtest {

// The defaults give a database with one site and sections 290, 294, 296 and 304; a test changes
// only the fields it is about.
struct MasterDbSpec {
  uint32_t version = 7001;
  uint16_t year = 2026, month = 12, day = 1;
  bool categories = true;  // section 290
  bool lists = true;       // regular expressions (296) and multi-term rules (304)
  bool protocols = false;  // section 307
  std::string host = "www.example.com";
};

// The list is static, so the returned reference stays valid, and master and update files built
// from it carry the same section 296.
inline const std::vector<kxdbgen::RegexListEntry>& FixtureRegexList() {
  static const std::vector<kxdbgen::RegexListEntry> list = {
      {3, {{"", {{0, "casino"}, {4, "bet"}}}}}, {2, {{"shop", {{3, ".example"}}}}}};
  return list;
}

// Returns the builder unwritten, so that a caller can add sections before Write, as WriteUpdate7
// does.
inline kxdbgen::KxMasterDbBuilder MasterDb(const MasterDbSpec& spec) {
  kxdbgen::KxMasterDbBuilder b;
  kxdbgen::DbInfo info;
  info.version = spec.version;
  info.year = spec.year;
  info.month = spec.month;
  info.day = spec.day;
  b.SetInfo(info);
  kxdbgen::Site site;
  site.hostnames = {spec.host};
  site.ipv4 = {0x0A000001u};
  kxdbgen::Protocol http;
  // Category 3 is the one section 290 describes as "Gambling", so the site's category has a name
  // whenever spec.categories is set.
  http.categories = {3};
  site.protocols = {http};
  b.AddSite(site);
  if (spec.categories) {
    b.AddSection(290, kxdbgen::EncodeCategoryEntriesSection({{1, 0, 1025, {{0, "Adult", "Adult sites"}}},
                                                             {2, 0, 1026, {{0, "Shopping", "Shops"}}},
                                                             {3, 0, 1025, {{0, "Gambling", "Bets"}}}}));
    b.AddSection(294, kxdbgen::EncodeCategoryPrioritiesSection({{1, 10}, {2, 20}, {3, 30}}));
  }
  if (spec.lists) {
    b.AddSection(296, kxdbgen::EncodeRegexListSection(FixtureRegexList()));
    b.AddSection(304, kxdbgen::EncodeMtuSection({{3, 10, {{"poker", 0, 10, 2}}}}));
  }
  // The length 7 is given because the text starts with a zero byte, which would otherwise end it
  // at once. The literal is in two pieces because a, b and c are hex digits and would be read as
  // part of the \x03 escape.
  if (spec.protocols) b.AddSection(307, std::string("\x00\x02\x00\x03" "abc", 7));
  return b;
}

inline void WriteMasterDb(const std::string& path, const MasterDbSpec& spec = {}, bool encrypt = false) {
  MasterDb(spec).Write(path, encrypt);
}

// A version-7 update: a container with its version and one site.
inline void WriteUpdate7(const std::string& path, uint32_t version, bool regex = true, bool encrypt = false) {
  MasterDbSpec spec;
  spec.version = version;
  spec.categories = false;
  // Turns off section 304 as well as 296; the regex flag below then adds 296 alone.
  spec.lists = false;
  // Version 7002 gives "update7002.example", so updates of different versions bring different
  // sites.
  spec.host = "update" + std::to_string(version) + ".example";
  kxdbgen::KxMasterDbBuilder b = MasterDb(spec);
  if (regex) b.AddSection(296, kxdbgen::EncodeRegexListSection(FixtureRegexList()));
  b.Write(path, encrypt);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so a reader on the next line finds the
// whole content.
inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Flips one bit of the byte at `offset`.
inline void SpoilByte(const std::string& path, size_t offset) {
  std::string bytes = ReadBytes(path);
  // An offset past the end fails the test and returns before anything is written.
  ASSERT_LT(offset, bytes.size());
  // The exclusive-or always changes the byte and keeps the file's size; a second call with the
  // same offset restores it.
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
  WriteBytes(path, bytes);
}

// The modification time in nanoseconds (0 when the file is missing).
inline int64_t ModifiedNs(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Enciphered files are read with the filtering-server key.
inline void UseServerKey() {
  uint32_t length = 0;
  const uint8_t* key = KxEncryptedFileGetServerKey(&length);
  ASSERT_NE(nullptr, key);
  // A failed ASSERT returns only from this helper, so the calling test runs on unless it checks
  // for the failure.
  ASSERT_EQ(0, KxEncryptedFileInitCipher(key, length));
}

}  // namespace kxurldbtest

#endif
