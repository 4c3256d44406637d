// Custom databases from the generator: a "customDb" description gives the
// bytes of the same builder calls made directly, and each spoilt variant
// differs from the good file only where it says.
#include "KxCustomDbVariant.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "FakeClock.h"
#include "KxEndian.h"
#include "KxMasterDbDescription.h"
#include "TempCwd.h"

namespace {

using namespace kxdbgen;

const char* kCustom = R"({"customDb": {
  "categories": [{"id": 1900, "lang": "en-US", "name": "Shops", "description": "Online shops"},
                 {"id": 1900, "lang": "de-DE", "name": "L\u00e4den"},
                 {"id": 1901, "name": "Files", "parent": 1900}],
  "urls": [{"url": "http://shop.example/", "categories": [1900]},
           {"url": "https://shop.example/a/b", "categories": [1900, 1901]},
           {"url": "ftp://files.example/pub", "categories": [1901]}],
  "ipv4": [{"first": "192.0.2.0", "last": "192.0.2.255", "categories": [1900]}],
  "ipv6": [{"first": "2001:db8::", "last": "2001:db8::ffff", "categories": [1901]},
           {"first": "2001:db8:1::", "last": "2001:db8:1::ff", "categories": [1900]}]
}})";

// Must stay in step with kCustom, entry by entry and in the same order, because the tests compare
// the composed bytes.
void SameCalls(CustomDBBuilder& b) {
  b.AddCategory(1900, "en-US", "Shops", "Online shops", 0);
  // The literal is split because a hex escape takes in every hex digit after it: unsplit, the d
  // and e of "den" would become part of \xA4.
  b.AddCategory(1900, "de-DE", "L\xC3\xA4" "den", "", 0);
  b.AddCategory(1901, "en-US", "Files", "", 1900);
  b.AddURL("http://shop.example/", {1900});
  b.AddURL("https://shop.example/a/b", {1900, 1901});
  b.AddURL("ftp://files.example/pub", {1901});
  b.AddIPv4Range(htonl(0xC0000200), htonl(0xC00002FF), {1900});
  CustomDBBuilder::IPv6Words first{}, last{};
  in6_addr a;
  inet_pton(AF_INET6, "2001:db8::", &a);
  // The address is copied as inet_pton leaves it, so the words hold network-order bytes and no
  // swap is made.
  std::memcpy(first.data(), &a, 16);
  inet_pton(AF_INET6, "2001:db8::ffff", &a);
  std::memcpy(last.data(), &a, 16);
  b.AddIPv6Range(first, last, {1901});
  inet_pton(AF_INET6, "2001:db8:1::", &a);
  std::memcpy(first.data(), &a, 16);
  inet_pton(AF_INET6, "2001:db8:1::ff", &a);
  std::memcpy(last.data(), &a, 16);
  b.AddIPv6Range(first, last, {1900});
}

// A file that cannot be opened gives an empty string, which the size checks in the tests then
// catch.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The CRC stands in bytes 4 to 7 and covers everything from byte 10 on. The file must have at
// least 10 bytes, as the length is an unsigned difference.
bool CrcHolds(const std::string& file) {
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(file.data()) + 10,
                          static_cast<uInt>(file.size() - 10));
  return kx_endian::Get32(file.data() + 4) == crc;
}

// Runs the generator built beside this test binary.
int RunGenerator(const std::string& args) {
  // The tool is found through the running binary and not the working directory, because the
  // calling test has moved to a temporary one.
  const std::string tool = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "masterdbgen").string();
  // The quotes keep a directory with spaces in one piece, while args is left for the shell to
  // split. The result is 0 only when the tool succeeded.
  return std::system(("'" + tool + "' " + args + " 2>/dev/null").c_str());
}

// The fixed clock gives both builders the same time. Their constructor arguments differ, so equal
// bytes also show that these do not reach the composed file.
TEST(KxCustomDb, GeneratorWritesWhatTheBuilderWrites) {
  kxtest::TempCwd cwd;
  kxtest::FakeClock clock(1700000000);
  CustomDBBuilder fromJson("a.db", false, "", ""), direct("b.db", true, "customDBBuilder.log", "error");
  LoadCustomDbDescription(kCustom, fromJson);
  SameCalls(direct);
  const std::string expected = direct.Compose();
  EXPECT_EQ(fromJson.Compose(), expected);

  // The program reads the real clock: take its identifier and timestamp over.
  kxtest::WriteFile("custom.json", kCustom);
  ASSERT_EQ(RunGenerator("--json custom.json -o tool.db"), 0);
  const std::string tool = Slurp("tool.db");
  ASSERT_EQ(tool.size(), expected.size());
  EXPECT_TRUE(CrcHolds(tool));
  std::string patched = expected;
  // Bytes 40 to 47 lie in the part the CRC covers, so the expected file needs a new stamp before
  // the two can be compared whole.
  patched.replace(40, 8, tool, 40, 8);
  CustomDBBuilder::StampCrc(patched);
  EXPECT_EQ(tool, patched);

  ASSERT_EQ(RunGenerator("--custom-variant cut-ipv6 --json custom.json -o cut.db"), 0);
  CustomDBBuilder::Layout at;
  direct.Compose(&at);
  // The offset comes from the direct builder but holds for the tool's file too, since both have
  // the same layout. 24 is the 16 bytes of the first address and 8 of the last.
  EXPECT_EQ(Slurp("cut.db").size(), at.lastIpv6Range + 24);
  // The tool has to refuse a spoilt variant together with encryption and exit with an error.
  EXPECT_NE(RunGenerator("--custom-variant cut-ipv6 --encrypt --json custom.json -o x.db"), 0);
}

// Composes the good file once for its bytes and layout, then checks each variant for its size, its
// CRC, the value of the changed field and the equality of all other bytes.
TEST(KxCustomDb, VariantsDifferOnlyWhereTheySay) {
  kxtest::FakeClock clock(1700000000);
  CustomDBBuilder b("x", false, "", "");
  SameCalls(b);
  CustomDBBuilder::Layout at;
  const std::string good = b.Compose(&at);
  // A width of 0 means that no field changes: the good file stays as it is, and the cut one
  // differs in its size and CRC.
  struct Case {
    CustomDbVariant variant;
    std::size_t field, width;  // the one field that changes
    std::uint32_t value;
    std::size_t size;
  } cases[] = {
      {CustomDbVariant::kGood, 0, 0, 0, good.size()},
      {CustomDbVariant::kBuildVersion1, at.buildVersion, 2, 1, good.size()},
      {CustomDbVariant::kCutInIPv6Range, 0, 0, 0, at.lastIpv6Range + 24},
      {CustomDbVariant::kCategoryCountPastEnd, at.firstCategoryCount, 2,
       static_cast<std::uint32_t>(good.size() - at.firstCategoryCount - 2 + 1), good.size()},
      {CustomDbVariant::kFilenameCountPastEnd, at.firstFilenameCount, 4,
       static_cast<std::uint32_t>(good.size() - at.firstFilenameCount - 4 + 1), good.size()},
  };
  for (const Case& c : cases) {
    const std::string bad = ComposeCustomDbVariant(b, c.variant);
    const int n = static_cast<int>(c.variant);
    ASSERT_EQ(bad.size(), c.size) << n;
    EXPECT_TRUE(CrcHolds(bad)) << n;
    // Running to bad.size() lets the cut file be checked as a prefix of the good one. Bytes 4 to 7
    // may differ because the CRC is stamped again; with width 0 the second window is empty.
    for (std::size_t i = 0; i < bad.size(); ++i) {
      const bool mayDiffer = (i >= 4 && i < 8) || (i >= c.field && i < c.field + c.width);
      if (!mayDiffer) {
        ASSERT_EQ(bad[i], good[i]) << n << " at " << i;
      }
    }
    if (c.width == 2) {
      EXPECT_EQ(kx_endian::Get16(bad.data() + c.field), c.value) << n;
    } else if (c.width == 4) {
      EXPECT_EQ(kx_endian::Get32(bad.data() + c.field), c.value) << n;
    }
  }
  // The file-name count is the first host's (shop.example, bucket 0): one HTTP name.
  EXPECT_EQ(kx_endian::Get32(good.data() + at.firstFilenameCount), 1u);
  // That name has the one category 1900, so both counts are 1 in the good file.
  EXPECT_EQ(kx_endian::Get16(good.data() + at.firstCategoryCount), 1u);
}

TEST(KxCustomDb, BadDescriptionsNameTheField) {
  // Each pair is a faulty description and a part of the message it must cause. The path with its
  // index, such as customDb.ipv4[0].first, is what leads a user to the entry.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"customDb": {"categories": [{"id": 1898, "name": "x"}]}})", "customDb.categories[0]"},
      {R"({"customDb": {"categories": [{"id": 1900}]}})", "customDb.categories[0].name"},
      {R"({"customDb": {"urls": [{"url": "gopher://h/"}]}})", "customDb.urls[0]"},
      {R"({"customDb": {"ipv4": [{"first": "1.2.3", "last": "1.2.3.4"}]}})", "customDb.ipv4[0].first"},
      {R"({"customDb": {"ipv6": [{"first": "::2", "last": "::1"}]}})", "customDb.ipv6[0]"},
      {R"({"customDb": {"urls": {}}})", "customDb.urls must be an array"},
      {R"({"customDb": {}, "sites": []})", "only top-level key"},
  };
  for (const auto& c : cases) {
    CustomDBBuilder b("x", false, "", "");
    try {
      LoadCustomDbDescription(c.first, b);
      // Reached only when the loader accepts the description. An exception that is not a
      // std::runtime_error passes the handler below and fails the test as well.
      ADD_FAILURE() << c.first;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos) << e.what();
    }
  }
  KxMasterDbBuilder master;
  // The loader for master databases must turn a customDb description away.
  EXPECT_THROW(LoadDescription(R"({"customDb": {}})", master), std::runtime_error);
  // With no URL and no range the layout has no offset for either field, so Need throws before
  // anything is changed.
  CustomDBBuilder empty("x", false, "", "");
  EXPECT_THROW(ComposeCustomDbVariant(empty, CustomDbVariant::kCutInIPv6Range), std::runtime_error);
  EXPECT_THROW(ComposeCustomDbVariant(empty, CustomDbVariant::kFilenameCountPastEnd), std::runtime_error);
}

}  // namespace
