/*
 * Pins down the byte format and the buffering of KxBStream by running it over a string device, or
 * over a device that fails on demand. Most tests are tables whose cases each get a fresh device
 * and stream, so no buffered byte leaks from one case into the next. Output reaches the string
 * only on a flush, a reset, a large write or destruction, so tests flush before they compare.
 * Fixed-size reads throw KxStreamException when input runs short, while ReadExactly and ReadLine
 * return false.
 */
#include "KxBStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "KxDevice.h"
#include "KxException.h"
#include "KxStringDevice.h"

namespace {

using std::int16_t;
using std::int32_t;
using std::int64_t;
using std::uint16_t;
using std::uint32_t;
using std::uint64_t;

// Builds the string byte by byte, so zero bytes are kept where construction from a C string would
// stop at the first one. Values above 127 are narrowed to the matching char.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Returns the bytes that `write` produces on a fresh stream. The flush must come before the
// return: the result may be formed before the stream's destructor writes out its buffer.
std::string Written(const std::function<void(KxBStream&)>& write) {
  std::string out;
  KxStringDevice dev(out);
  KxBStream s(dev);
  write(s);
  s.Flush();
  return out;
}

// One row of the encoding table: `write` puts values into a stream, and `bytes` is the exact
// output expected, with nothing before or after it.
struct EncodingCase {
  const char* name;
  std::function<void(KxBStream&)> write;
  std::string bytes;
};

// Integers go out high byte first in two's complement, so int16_t -2 is FF FE. Strings carry
// neither a length nor a NUL, which leaves framing to the caller, and a null C string adds
// nothing. Wide characters take four bytes each: U+1F600 becomes 00 01 F6 00.
TEST(KxBStream, WritesExactBigEndianBytes) {
  const std::vector<EncodingCase> cases = {
      {"u8", [](KxBStream& s) { s << static_cast<unsigned char>(0xAB); }, Bytes({0xAB})},
      {"u16", [](KxBStream& s) { s << uint16_t{0x1234}; }, Bytes({0x12, 0x34})},
      {"i16 -2", [](KxBStream& s) { s << int16_t{-2}; }, Bytes({0xFF, 0xFE})},
      {"i16 min", [](KxBStream& s) { s << std::numeric_limits<int16_t>::min(); }, Bytes({0x80, 0x00})},
      {"u32", [](KxBStream& s) { s << uint32_t{0x01020304}; }, Bytes({1, 2, 3, 4})},
      {"i32 -1", [](KxBStream& s) { s << int32_t{-1}; }, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {"i32 min", [](KxBStream& s) { s << std::numeric_limits<int32_t>::min(); }, Bytes({0x80, 0, 0, 0})},
      {"u64", [](KxBStream& s) { s << uint64_t{0x0102030405060708}; }, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {"i64 -2", [](KxBStream& s) { s << int64_t{-2}; }, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
      {"i64 min", [](KxBStream& s) { s << std::numeric_limits<int64_t>::min(); }, Bytes({0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"char", [](KxBStream& s) { s << 'z'; }, "z"},
      {"C string, no NUL", [](KxBStream& s) { s << "GET "; }, "GET "},
      {"null C string", [](KxBStream& s) { s << static_cast<const char*>(nullptr); }, ""},
      {"std::string with NUL", [](KxBStream& s) { s << std::string("a\0b", 3); }, std::string("a\0b", 3)},
      {"WriteString, no length", [](KxBStream& s) { s.WriteString("xy"); }, "xy"},
      {"wide string as 32-bit units", [](KxBStream& s) { s.WriteWString(L"A\U0001F600"); },
       Bytes({0, 0, 0, 0x41, 0, 0x01, 0xF6, 0x00})},
      {"mixed, in order", [](KxBStream& s) { s << uint16_t{5} << "hi" << static_cast<unsigned char>(1); },
       Bytes({0, 5, 'h', 'i', 1})},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(c.write), c.bytes) << c.name;
}

// Writes each value as S and as U, reads both back and compares.
template <class S, class U>
void ExpectRoundTrip(const std::vector<S>& values) {
  std::string buf;
  KxStringDevice dev(buf);
  KxBStream s(dev);
  // The unsigned twin has the same bit pattern, so -300 is also written as uint16_t 65236.
  // Alternating the two types shows that each extraction takes exactly its own width.
  for (S v : values) s << v << static_cast<U>(v);
  s.Flush();
  // Two copies of each value are written: five int64_t values make 5 * 2 * 8 = 80 bytes.
  EXPECT_EQ(buf.size(), values.size() * 2 * sizeof(S));
  for (S v : values) {
    S a;
    U b;
    s >> a >> b;
    EXPECT_EQ(a, v);
    EXPECT_EQ(b, static_cast<U>(v));
  }
  // Nothing may be left over once all values are read; a single spare byte would make this read
  // succeed.
  char extra;
  EXPECT_FALSE(s.ReadExactly(&extra, 1));
}

TEST(KxBStream, IntegersRoundTripIncludingExtremes) {
  ExpectRoundTrip<int64_t, uint64_t>(
      {0, -1, 1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()});
  ExpectRoundTrip<int32_t, uint32_t>(
      {0, -1, -123456, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()});
  ExpectRoundTrip<int16_t, uint16_t>(
      {0, -1, -300, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()});
  std::string buf;
  KxStringDevice dev(buf);
  KxBStream s(dev);
  s << static_cast<unsigned char>(0) << static_cast<unsigned char>(255);
  s.Flush();
  unsigned char lo, hi;
  s >> lo >> hi;
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 255);
}

TEST(KxBStream, CountedAndWideReads) {
  // Five text bytes, two 4-byte wide units and four raw bytes follow each other without
  // separators, so each read must stop exactly where the next one starts.
  std::string buf = "hello" + Bytes({0, 0, 0, 0x41, 0, 0x01, 0xF6, 0x00}) + "rest";
  KxStringDevice dev(buf);
  KxBStream s(dev);
  // The old content shows that ReadString replaces its target instead of appending to it.
  std::string text = "old";
  s.ReadString(text, 5);
  EXPECT_EQ(text, "hello");
  std::wstring wide;
  s.ReadWString(wide, 2);
  EXPECT_EQ(wide, L"A\U0001F600");
  // A count of zero still empties the target and takes nothing from the stream, as the read of
  // "rest" then shows.
  s.ReadString(text, 0);
  EXPECT_EQ(text, "");
  char b[4];
  ASSERT_TRUE(s.ReadExactly(b, 4));
  EXPECT_EQ(std::string(b, 4), "rest");
}

// One row of the short-read table: `read` asks for more bytes than `input` holds.
struct ShortCase {
  const char* name;
  std::string input;
  std::function<void(KxBStream&)> read;
};

// Extracts a single T so that the table can name a type as its read function. The value is never
// looked at, since each case is expected to throw.
template <class T>
void ExtractOne(KxBStream& s) {
  T v;
  s >> v;
}

TEST(KxBStream, ShortReadThrowsStreamException) {
  // Most integer cases are one byte short of the type's width, the closest miss. The huge count
  // asks for 4294967295 bytes while three exist; it must end in KxStreamException too, so a failed
  // allocation of that size would not pass.
  const std::vector<ShortCase> cases = {
      {"u8 from nothing", "", ExtractOne<unsigned char>},
      {"u16 from 1 byte", "a", ExtractOne<uint16_t>},
      {"i16 from 1 byte", "a", ExtractOne<int16_t>},
      {"u32 from 3 bytes", "abc", ExtractOne<uint32_t>},
      {"i32 from 3 bytes", "abc", ExtractOne<int32_t>},
      {"u64 from 7 bytes", "abcdefg", ExtractOne<uint64_t>},
      {"i64 from 7 bytes", "abcdefg", ExtractOne<int64_t>},
      {"string of 5 from 3", "abc", [](KxBStream& s) { std::string t; s.ReadString(t, 5); }},
      {"huge count from 3", "abc", [](KxBStream& s) { std::string t; s.ReadString(t, 0xFFFFFFFFu); }},
      {"2 wide units from 7 bytes", "abcdefg", [](KxBStream& s) { std::wstring t; s.ReadWString(t, 2); }},
  };
  for (const auto& c : cases) {
    // The device needs a string it can modify, and the table is const, so each case works on a
    // copy.
    std::string buf = c.input;
    KxStringDevice dev(buf);
    KxBStream s(dev);
    EXPECT_THROW(c.read(s), KxStreamException) << c.name;
  }
}

// ReadString asks for four bytes where three exist and must leave the old text alone when it
// throws. ReadExactly reports the same shortage through its result instead of an exception.
TEST(KxBStream, FailedReadLeavesTargetsUntouched) {
  std::string buf = "abc";
  KxStringDevice dev(buf);
  KxBStream s(dev);
  std::string text = "keep";
  EXPECT_THROW(s.ReadString(text, 4), KxStreamException);
  EXPECT_EQ(text, "keep");
  char b[4] = {'x', 'x', 'x', 'x'};
  std::string buf2 = "ab";
  KxStringDevice dev2(buf2);
  KxBStream s2(dev2);
  EXPECT_FALSE(s2.ReadExactly(b, 4));
}

// One row of the line table: `lines` holds what successive ReadLine calls with limit `max` deliver
// before the first false.
struct LineCase {
  const char* name;
  std::string input;
  size_t max;
  std::vector<std::string> lines;
};

TEST(KxBStream, ReadLine) {
  // LF ends a line and a CR directly before it is dropped, but a CR elsewhere is content. The
  // limit cuts what is returned, not what is consumed: with limit 3, "abcdef\r\nxy\n" gives "abc",
  // "def" is discarded, and the next call gives "xy". Even a zero limit therefore advances one
  // line per call.
  const std::vector<LineCase> cases = {
      {"empty input", "", 100, {}},
      {"LF and CRLF endings", "a\r\nbc\n", 100, {"a", "bc"}},
      {"blank lines read empty", "\r\n\nx\n", 100, {"", "", "x"}},
      {"last line without terminator", "a\nlast", 100, {"a", "last"}},
      {"CR inside a line stays", "a\rb\n", 100, {"a\rb"}},
      {"longer line cut, rest dropped", "abcdef\r\nxy\n", 3, {"abc", "xy"}},
      {"limit falls on the CR", "ab\r\n", 2, {"ab"}},
      {"exactly the limit", "abc\n", 3, {"abc"}},
      {"zero limit", "abc\nd\n", 0, {"", ""}},
  };
  for (const auto& c : cases) {
    std::string buf = c.input;
    KxStringDevice dev(buf);
    KxBStream s(dev);
    std::vector<std::string> got;
    // The junk must be gone after the loop, even for empty input where the very first call fails:
    // a false result also clears the line.
    std::string line = "junk";
    while (s.ReadLine(line, c.max)) got.push_back(line);
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(line, "") << c.name;
    EXPECT_FALSE(s.ReadLine(line, c.max)) << c.name;  // stays at the end
  }
}

// ReadLine may read ahead past the line end, so those bytes must stay available to the binary
// reads that follow. The blank line returns true with empty text, which tells the end of the
// headers apart from the end of the input.
TEST(KxBStream, LineThenBinaryBodyShareTheBuffer) {
  std::string buf = "HTTP/1.0 200 OK\r\n\r\nbody" + Bytes({0, 7});
  KxStringDevice dev(buf);
  KxBStream s(dev);
  std::string line;
  ASSERT_TRUE(s.ReadLine(line, 131072));
  EXPECT_EQ(line, "HTTP/1.0 200 OK");
  ASSERT_TRUE(s.ReadLine(line, 131072));
  EXPECT_EQ(line, "");
  std::string body;
  s.ReadString(body, 4);
  uint16_t v;
  s >> v;
  EXPECT_EQ(body, "body");
  EXPECT_EQ(v, 7);
}

TEST(KxBStream, OutputWaitsForFlushAndKeepsOrderAroundLargeWrites) {
  std::string out;
  KxStringDevice dev(out);
  {
    KxBStream s(dev);
    s << "head";
    EXPECT_EQ(out, "");  // buffered
    // The block is larger than the stream's buffer, so it cannot simply wait there. "head" has to
    // reach the device before it, or the order would break.
    std::string big(40000, 'b');
    s.Write(big.data(), big.size());
    s << "tail";
    s.Flush();
    EXPECT_EQ(out, "head" + big + "tail");
    // Left unflushed on purpose; the inner scope ends the stream while `out` and the device still
    // exist.
    s << "pending";
  }
  // The destructor writes out what was still buffered.
  EXPECT_EQ(out.substr(out.size() - 7), "pending");
}

// Read may return fewer bytes than asked for, so a caller has to loop and use the returned count.
// Taking two of the three leading bytes first makes the loop start in the middle of the data.
TEST(KxBStream, ReadHandsOutWhatIsAtHand) {
  std::string big(40000, 'q');
  std::string buf = "abc" + big;
  KxStringDevice dev(buf);
  KxBStream s(dev);
  char two[2];
  ASSERT_EQ(s.Read(two, 2), 2);
  std::string got(two, 2);
  std::vector<char> chunk(1024);
  for (;;) {
    ssize_t n = s.Read(chunk.data(), chunk.size());
    if (n <= 0) break;
    got.append(chunk.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(got, buf);
  // The end of input is a plain zero and stays so on repeated calls; a negative result is kept for
  // device errors.
  EXPECT_EQ(s.Read(chunk.data(), chunk.size()), 0);
}

// A device whose reads and writes fail as the test says.
class FailingDevice : public KxDevice {
 public:
  // Fails in the two ways a device can, by a negative result or, once the flag is set, by an
  // exception of its own type.
  ssize_t Read(char*, size_t) override {
    if (throwOnRead) throw KxFileException("disk gone");
    return -1;
  }
  ssize_t Write(const char*, size_t) override { return -1; }
  bool Flush() override { return true; }
  void Close() override {}
  bool throwOnRead = false;
};

TEST(KxBStream, DeviceFailuresBecomeStreamExceptions) {
  FailingDevice dev;
  KxBStream s(dev);
  // Four bytes fit the buffer, so this write does not touch the device; the failure only shows at
  // Flush.
  s << uint32_t{1};
  EXPECT_THROW(s.Flush(), KxStreamException);
  uint32_t v;
  EXPECT_THROW(s >> v, KxStreamException);
  char c;
  // The raw Read passes the failure on as a negative count, whereas the extraction above turns it
  // into an exception.
  EXPECT_LT(s.Read(&c, 1), 0);
  dev.throwOnRead = true;
  // Caught by hand because the message matters: the device's own text has to survive the change of
  // exception type.
  try {
    s >> v;
    ADD_FAILURE() << "no exception";
  } catch (const KxStreamException& e) {
    EXPECT_NE(std::string(e.what()).find("disk gone"), std::string::npos);
  }
}

TEST(KxBStream, ResetWritesOutAndDropsReadAhead) {
  std::string buf = "abcdef";
  KxStringDevice dev(buf);
  KxBStream s(dev);
  unsigned char first;
  s >> first;  // the whole string is now read ahead
  // Only buffered here, so its appearance in `buf` shows that Reset writes pending output before
  // it returns.
  s << "req";
  s.Reset();
  EXPECT_EQ(buf, "abcdefreq");
  // Read-ahead "bcdef" is gone; the device continues after what it gave.
  char b[3];
  ASSERT_TRUE(s.ReadExactly(b, 3));
  EXPECT_EQ(std::string(b, 3), "req");
}

}  // namespace
