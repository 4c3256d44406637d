/*
 * Checks the database builder by taking its output apart. One test compares a written file byte
 * for byte with a string put together here; most others let Walk parse the composed bytes into
 * buckets, hosts, protocols and file names and compare those. The expected bytes and the parser
 * are spelled out here instead of coming from the builder, so a slip in the format shows up as a
 * difference. The fake clock holds the time still, because the time goes into the file and two
 * compositions could otherwise differ. Tests that write files first enter a temporary working
 * directory.
 */
#include "CustomDBBuilder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "KxEndian.h"
#include "KxFileSystem.h"
#include "TempCwd.h"

namespace {

const std::time_t kNow = 1700000000;  // 0x6553F100

// Big-endian bytes, as the file's tables spell them.
std::string U16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v >> 16)) + U16(static_cast<std::uint16_t>(v)); }
// A 16-bit length and then the bytes, with no terminator: Text("pub") is 00 03 'p' 'u' 'b', and
// Text("") is just 00 00. The length counts bytes, not characters, so a two-byte UTF-8 letter
// counts twice.
std::string Text(const std::string& s) { return U16(static_cast<std::uint16_t>(s.size())) + s; }

// A file that cannot be opened reads as an empty string, so callers have to check the size or
// content before they index into the result.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// inet_pton leaves the 16 bytes in network order and memcpy keeps them so. The two words are
// therefore storage for bytes, not numbers to compare on a little-endian machine.
CustomDBBuilder::IPv6Words V6(const char* text) {
  CustomDBBuilder::IPv6Words w;
  in6_addr a;
  if (inet_pton(AF_INET6, text, &a) != 1) throw std::runtime_error(text);
  std::memcpy(w.data(), &a, sizeof a);
  return w;
}

// Reads back the host table and the ranges of a written file.
struct Walked {
  struct File {
    std::string name;
    std::vector<std::uint16_t> categories;
    bool operator==(const File&) const = default;
  };
  struct Host {
    std::string name;
    // Protocol number as stored in the file (2 HTTP, 130 HTTPS, 1 FTP) with its file names, both
    // in file order, so that tests can check the order as well as the content.
    std::vector<std::pair<std::uint16_t, std::vector<File>>> protocols;
  };
  std::vector<std::vector<Host>> buckets;
  std::uint32_t v4Ranges = 0, v6Ranges = 0;
  std::uint16_t categories = 0;
};

// Reads forward through the bytes, each call moving the position past what it took. It keeps a
// reference, so the string must outlive the cursor. A read beyond the end throws, which makes a
// wrong count or length in the file fail the test instead of yielding garbage.
class Cursor {
 public:
  Cursor(const std::string& bytes, std::size_t at) : m_bytes(bytes), m_at(at) {}
  std::string Take(std::size_t n) {
    if (m_at + n > m_bytes.size()) throw std::runtime_error("read past the end");
    std::string s = m_bytes.substr(m_at, n);
    m_at += n;
    return s;
  }
  std::uint16_t U16() { return kx_endian::Get16(Take(2).data()); }
  std::uint32_t U32() { return kx_endian::Get32(Take(4).data()); }
  std::size_t at() const { return m_at; }

 private:
  const std::string& m_bytes;
  std::size_t m_at;
};

// Follows the directory at byte 8: a count, then entries of 10 bytes (id, offset, size). Counts
// are read once in each loop's initialiser, and in c.Take(c.U16()) the length is read before the
// text it measures. The checks here are EXPECT and not ASSERT because ASSERT can be used only in
// functions returning void.
Walked Walk(const std::string& file) {
  Walked w;
  Cursor dir(file, 8);
  EXPECT_EQ(dir.U16(), 3);
  std::size_t end = 0;
  for (int i = 0; i < 3; ++i) {
    const std::uint16_t id = dir.U16();
    const std::uint32_t offset = dir.U32(), size = dir.U32();
    // After the loop this holds the end of the last listed element. The ranges have no directory
    // entry of their own and are found from here.
    end = offset + size;
    Cursor c(file, offset);
    if (id == 513) w.categories = c.U16();
    if (id != 514) continue;
    w.buckets.resize(c.U32());
    for (auto& bucket : w.buckets) {
      for (std::uint32_t h = c.U32(); h > 0; --h) {
        Walked::Host host{c.Take(c.U16()), {}};
        for (std::uint16_t p = c.U16(); p > 0; --p) {
          host.protocols.emplace_back(c.U16(), std::vector<Walked::File>());
          for (std::uint32_t f = c.U32(); f > 0; --f) {
            Walked::File file{c.Take(c.U16()), {}};
            for (std::uint16_t n = c.U16(); n > 0; --n) file.categories.push_back(c.U16());
            host.protocols.back().second.push_back(file);
          }
        }
        bucket.push_back(host);
      }
    }
    // The host table must fill exactly the size its directory entry gives; a count that is off by
    // one leaves the cursor short or past it.
    EXPECT_EQ(c.at(), end);
  }
  Cursor ranges(file, end);
  w.v4Ranges = ranges.U32();
  for (std::uint32_t i = 0; i < w.v4Ranges; ++i) {
    // Two 4-byte addresses, then a category count and 2 bytes for each category. The IPv6 loop
    // below does the same with two 16-byte addresses.
    ranges.Take(8);
    ranges.Take(2 * ranges.U16());
  }
  w.v6Ranges = ranges.U32();
  for (std::uint32_t i = 0; i < w.v6Ranges; ++i) {
    ranges.Take(32);
    ranges.Take(2 * ranges.U16());
  }
  // Nothing may follow the IPv6 ranges.
  EXPECT_EQ(ranges.at(), file.size());
  return w;
}

// Skips the magic (4 bytes), the CRC itself (4) and the element count (2). The file must have at
// least 10 bytes, or the length would wrap around to a huge value.
std::uint32_t ZlibCrcFrom10(const std::string& file) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(file.data()) + 10, file.size() - 10));
}

TEST(CustomDBBuilder, WritesTheFileByteForByte) {
  kxtest::TempCwd cwd;
  kxtest::FakeClock clock(kNow);
  CustomDBBuilder b("custom.db", true, "customDBBuilder.log", "error");
  b.AddCategory(1900, "en-US", "Shops", "Online shops", 0);
  // The literal is split after \xA4 because a hex escape takes in all hex digits that follow, and
  // the 'd' and 'e' of "den" are hex digits.
  b.AddCategory(1900, "de-DE", "L\xC3\xA4" "den", "Online-L\xC3\xA4" "den", 0);
  b.AddCategory(1901, "en-US", "Files", "File servers", 1900);
  b.AddURL("http://shop.example/", {1900});
  b.AddURL("https://shop.example/a/b", {1900, 1901});
  b.AddURL("ftp://files.example/pub", {1901});
  b.AddIPv4Range(htonl(0xC0000200), htonl(0xC00002FF), {1900});
  b.AddIPv6Range(V6("2001:db8::"), V6("2001:db8::ffff"), {1900, 1901});
  ASSERT_EQ(b.BuildDatabase(), 0);

  const std::string info = U32(kNow) + U32(kNow) + U16(0) + U16(0) + U16(2);
  const std::string categories =
      U16(2) +
      U16(1900) + U16(0) + U16(0) + U16(0) + U16(0) + U16(2) +
      U16(0) + Text("Shops") + Text("Online shops") +
      U16(1) + Text("L\xC3\xA4" "den") + Text("Online-L\xC3\xA4" "den") +
      U16(1901) + U16(1900) + U16(0) + U16(0) + U16(0) + U16(1) +
      U16(0) + Text("Files") + Text("File servers");
  // Two hosts, two buckets: shop.example hashes to 0, files.example to 1.
  const std::string hosts =
      U32(2) +
      U32(1) + Text("shop.example") + U16(2) +
      U16(2) + U32(1) + Text("") + U16(1) + U16(1900) +
      U16(130) + U32(1) + Text("a/b") + U16(2) + U16(1900) + U16(1901) +
      U32(1) + Text("files.example") + U16(1) +
      U16(1) + U32(1) + Text("pub") + U16(1) + U16(1901);
  const std::string ranges =
      U32(1) + U32(0xC0000200) + U32(0xC00002FF) + U16(1) + U16(1900) +
      U32(1) + std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\0') +
      std::string("\x20\x01\x0d\xb8", 4) + std::string(10, '\0') + "\xff\xff" + U16(2) + U16(1900) + U16(1901);
  // The header takes 10 bytes and the three directory entries 30, so the information element
  // starts at 40 and, being 14 bytes long, puts the categories at 54.
  const std::uint32_t infoAt = 10 + 3 * 10, categoriesAt = infoAt + 14,
                      hostsAt = categoriesAt + static_cast<std::uint32_t>(categories.size());
  const std::string afterCrc = U16(3) +
                               U16(512) + U32(infoAt) + U32(14) +
                               U16(513) + U32(categoriesAt) + U32(static_cast<std::uint32_t>(categories.size())) +
                               U16(514) + U32(hostsAt) + U32(static_cast<std::uint32_t>(hosts.size())) +
                               info + categories + hosts + ranges;
  const std::string file = Slurp("custom.db");
  // Guards the substr calls and the CRC below, which need the 10 header bytes.
  ASSERT_GE(file.size(), 10u);
  EXPECT_EQ(file.substr(0, 4), U32(0x24012008));
  EXPECT_EQ(file.substr(8), afterCrc);
  EXPECT_EQ(file.substr(4, 4), U32(ZlibCrcFrom10(file)));
}

TEST(CustomDBBuilder, HostsAndFileNamesInTheReadersOrder) {
  kxtest::FakeClock clock(kNow);
  {
    CustomDBBuilder b("x", false, "", "");
    // A single bucket forces both hosts together, so their order inside it can be seen: 'A' (0x41)
    // comes before 'b' (0x62) although it was added second.
    b.SetBucketCount(1);
    b.AddURL("http://b.example/", {1900});
    b.AddURL("http://A.example/", {1901});
    const Walked w = Walk(b.Compose());
    ASSERT_EQ(w.buckets.size(), 1u);
    ASSERT_EQ(w.buckets[0].size(), 2u);
    EXPECT_EQ(w.buckets[0][0].name, "A.example");
    EXPECT_EQ(w.buckets[0][1].name, "b.example");
  }
  {
    // 0xE9 is negative as a signed byte, so it sorts before the letters.
    CustomDBBuilder b("x", false, "", "");
    for (const char* path : {"c", "a/b", "", "a", "\xE9t\xE9", "x/a b+c%"}) {
      b.AddURL(std::string("http://h.example/") + path, {1900});
    }
    const Walked w = Walk(b.Compose());
    std::vector<std::string> names;
    for (const Walked::File& f : w.buckets[0][0].protocols.at(0).second) names.push_back(f.name);
    // Order follows the unescaped names: the empty one first, then 0xE9 as -23, then "a" before
    // the longer "a/b". In the stored form '+' and '%' are escaped as well as the high bytes,
    // while the space stays as it is.
    EXPECT_EQ(names, (std::vector<std::string>{"", "%E9t%E9", "a", "a/b", "c", "x/a b%2Bc%25"}));
  }
  {
    // The bucket is h = h * 65599 + byte over the name, low 31 bits, modulo the count.
    std::uint32_t h = 0;
    for (unsigned char c : std::string("shop.example")) h = h * 65599 + c;
    h &= 0x7FFFFFFF;
    EXPECT_EQ(h, 1171072210u);
    EXPECT_EQ(CustomDBBuilder::HostHash("shop.example"), h);
    CustomDBBuilder b("x", false, "", "");
    b.SetBucketCount(101);
    b.AddURL("http://shop.example", {1900});
    const Walked w = Walk(b.Compose());
    ASSERT_EQ(w.buckets.size(), 101u);
    // 1171072210 % 101 is 36, so bucket 36 holds the host and the other hundred must be empty.
    for (std::size_t i = 0; i < w.buckets.size(); ++i) EXPECT_EQ(w.buckets[i].size(), i == h % 101 ? 1u : 0u);
  }
}

TEST(CustomDBBuilder, UrlsSplitIntoProtocolHostAndPath) {
  kxtest::FakeClock clock(kNow);
  struct Case {
    const char* url;
    std::uint16_t protocol;
    const char* host;
    const char* path;
  } cases[] = {
      {"http://h.example", 2, "h.example", ""},
      {"HTTPS://h.example:8443/p", 130, "h.example", "p"},
      {"ftp://h.example/pub/x", 1, "h.example", "pub/x"},
      {"http://h.example?q=1", 2, "h.example", "?q=1"},
      {"http://192.0.2.7:80//a", 2, "192.0.2.7", "/a"},
      {"http://2001:db8::1/a", 2, "2001:db8::1", "a"},
  };
  // The cases cover an upper-case scheme, dropped ports, a query straight after the host, and a
  // double slash of which just the first is removed. With several colons, as in 2001:db8::1, the
  // last group is not taken for a port.
  for (const Case& c : cases) {
    CustomDBBuilder b("x", false, "", "");
    b.AddURL(c.url, {1900});
    const Walked w = Walk(b.Compose());
    std::vector<Walked::Host> hosts;
    // The bucket depends on the hash, so all buckets are joined before looking for the one host.
    for (const auto& bucket : w.buckets) hosts.insert(hosts.end(), bucket.begin(), bucket.end());
    ASSERT_EQ(hosts.size(), 1u) << c.url;
    EXPECT_EQ(hosts[0].name, c.host) << c.url;
    ASSERT_EQ(hosts[0].protocols.size(), 1u) << c.url;
    EXPECT_EQ(hosts[0].protocols[0].first, c.protocol) << c.url;
    EXPECT_EQ(hosts[0].protocols[0].second, (std::vector<Walked::File>{{c.path, {1900}}})) << c.url;
  }
}

TEST(CustomDBBuilder, RepeatsMergeIntoOneEntry) {
  kxtest::FakeClock clock(kNow);
  CustomDBBuilder b("x", false, "", "");
  b.AddURL("http://h.example/a", {1901, 1900});
  b.AddURL("http://h.example/A", {1900, 1902, 1902});  // the reader sees the same name
  b.AddURL("https://h.example/a", {1903});              // another protocol, another entry
  b.AddCategory(1900, "en-US", "First", "d", 0);
  b.AddCategory(1900, "en-GB", "Second", "d", 5);  // English again: ignored
  b.AddCategory(1900, "ja-JP", "Third", "d", 0);
  // Six tags give five descriptions: "es" counts as English, and the empty tag is English again
  // and adds nothing.
  for (const char* tag : {"fr", "IT-it", "zh-Hans", "de", "es", ""}) b.AddCategory(1901, tag, tag, "", 0);

  const std::string file = b.Compose();
  const Walked w = Walk(file);
  const auto& protocols = w.buckets[0][0].protocols;
  ASSERT_EQ(protocols.size(), 2u);
  EXPECT_EQ(protocols[0].second, (std::vector<Walked::File>{{"a", {1901, 1900, 1902}}}));
  EXPECT_EQ(protocols[1].second, (std::vector<Walked::File>{{"a", {1903}}}));

  // Categories: 1900 with languages 0 and 2, parent 0; 1901 with 3, 4, 5, 1, 0.
  Cursor c(file, kx_endian::Get32(file.data() + 22));
  // Byte 22 holds the offset in the second directory entry: 10 for the header, 10 for the first
  // entry, 2 for the id.
  EXPECT_EQ(c.U16(), 2);
  // Reads one category from the shared cursor, so calls must follow the file's order. Take(6)
  // passes over the three zero fields after the parent.
  auto languages = [&](std::uint16_t id, std::uint16_t parent) {
    EXPECT_EQ(c.U16(), id);
    EXPECT_EQ(c.U16(), parent);
    c.Take(6);
    std::vector<std::uint16_t> out;
    for (std::uint16_t n = c.U16(); n > 0; --n) {
      out.push_back(c.U16());
      c.Take(c.U16());
      c.Take(c.U16());
    }
    return out;
  };
  EXPECT_EQ(languages(1900, 0), (std::vector<std::uint16_t>{0, 2}));
  EXPECT_EQ(languages(1901, 0), (std::vector<std::uint16_t>{3, 4, 5, 1, 0}));
}

TEST(CustomDBBuilder, RefusedCallsChangeNothing) {
  kxtest::FakeClock clock(kNow);
  CustomDBBuilder b("x", false, "", "");
  b.AddCategory(1900, "en", "n", "d", 0);
  b.AddURL("http://h.example/a", {1900});
  b.AddIPv4Range(htonl(1), htonl(2), {1900});
  // Comparing whole compositions with this one reveals any partly stored data, even in an entry
  // that existed before the call.
  const std::string before = b.Compose();
  const std::string tooLong(65536, 'x');
  const std::vector<std::uint16_t> tooMany(65536, 1);
  std::vector<std::uint16_t> allNumbers;
  // The numbers must all differ, since repeats would merge into one. The counter is 32 bits wide
  // because a 16-bit one would wrap to 0 before reaching 65536.
  for (std::uint32_t i = 0; i < 65536; ++i) allNumbers.push_back(static_cast<std::uint16_t>(i));
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"category 1898", [&] { b.AddCategory(1898, "en", "n", "d", 0); }},
      {"long name", [&] { b.AddCategory(1901, "en", tooLong, "d", 0); }},
      {"gopher", [&] { b.AddURL("gopher://host/", {1900}); }},
      {"no protocol", [&] { b.AddURL("host/path", {1900}); }},
      {"no host", [&] { b.AddURL("http:///path", {1900}); }},
      {"long host", [&] { b.AddURL("http://" + tooLong, {1900}); }},
      {"65536 categories", [&] { b.AddURL("http://h.example/a", allNumbers); }},
      {"v4 reversed", [&] { b.AddIPv4Range(htonl(2), htonl(1), {1900}); }},
      {"v4 categories", [&] { b.AddIPv4Range(htonl(1), htonl(2), tooMany); }},
      {"v6 reversed", [&] { b.AddIPv6Range(V6("::2"), V6("::1"), {1900}); }},
  };
  for (const auto& r : refused) {
    EXPECT_THROW(r.second(), std::invalid_argument) << r.first;
    EXPECT_EQ(b.Compose(), before) << r.first;
  }
}

TEST(CustomDBBuilder, WritesWholeFilesOnly) {
  kxtest::TempCwd cwd;
  kxtest::FakeClock clock(kNow);
  {
    CustomDBBuilder b("empty.db", true, "customDBBuilder.log", "error");
    ASSERT_EQ(b.BuildDatabase(), 0);
    const std::string file = Slurp("empty.db");
    EXPECT_EQ(file, b.Compose());
    const Walked w = Walk(file);
    EXPECT_EQ(w.categories, 0);
    // Even without hosts the table has one bucket, which keeps a lookup's hash modulo the count
    // defined.
    ASSERT_EQ(w.buckets.size(), 1u);
    EXPECT_TRUE(w.buckets[0].empty());
    EXPECT_EQ(w.v4Ranges + w.v6Ranges, 0u);
    struct stat st;
    ASSERT_EQ(::stat("empty.db", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  {
    CustomDBBuilder b("missing/custom.db", true, "customDBBuilder.log", "error");
    b.AddURL("http://h.example/", {1900});
    // The directory does not exist; the build must report that and not create it.
    EXPECT_NE(b.BuildDatabase(), 0);
    EXPECT_FALSE(KxFileSystem::Exists(KxPath("missing")));
  }
  // Listed after both builds, so leftovers of the successful and of the failed one would show.
  std::vector<KxPath> names;
  KxFileSystem::GetFilesInDirectory(KxPath("."), names);
  ASSERT_EQ(names.size(), 1u);  // no temporary file beside the database
  EXPECT_EQ(names[0].GetPath(), "empty.db");
}

}  // namespace
