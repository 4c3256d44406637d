#include "KxGzipFile.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "KxTestEngine.h"

namespace {

using kxurldbtest::EngineTest;
using kxurldbtest::Pattern;
using kxurldbtest::Slurp;

uint32_t Be(const std::string& s, size_t at) {
  return (uint32_t)(uint8_t)s[at] << 24 | (uint32_t)(uint8_t)s[at + 1] << 16 | (uint32_t)(uint8_t)s[at + 2] << 8 |
         (uint8_t)s[at + 3];
}

struct Chunk {
  uint32_t c, u;
  std::string block;  // decompressed by zlib's own uncompress
};

std::vector<Chunk> Chunks(const std::string& bytes) {
  std::vector<Chunk> out;
  size_t at = 0;
  while (at + 8 <= bytes.size()) {
    Chunk ch{Be(bytes, at), Be(bytes, at + 4), {}};
    ch.block.resize(ch.u);
    uLongf len = ch.u;
    EXPECT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(ch.block.data()), &len,
                               reinterpret_cast<const Bytef*>(bytes.data() + at + 8), ch.c));
    EXPECT_EQ(ch.u, len);
    at += 8 + ch.c;
    out.push_back(ch);
  }
  EXPECT_EQ(bytes.size(), at);
  return out;
}

class GzipFileTest : public EngineTest {
 protected:
  // Writes `parts` (each followed by a flush when its flag is set).
  void Write(const std::vector<std::pair<std::string, bool>>& parts) {
    KxFile f;
    KxFileInit(&f);
    ASSERT_EQ(0, KxFileOpen(&f, "z.bin", "wb"));
    KxGzipFile z;
    KxGzipFileInit(&z, &f);
    for (const auto& [data, flush] : parts) {
      if (!data.empty()) {
        ASSERT_EQ(int(data.size()), KxGzipFileWrite(&z, data.data(), uint32_t(data.size())));
      }
      if (flush) {
        ASSERT_EQ(0, KxGzipFileFlush(&z));
      }
    }
    KxGzipFileDestroy(&z);
    KxFileDestroy(&f);
  }
  // Reads the whole data; -1 in `rc` when a read failed.
  std::string ReadAll(int* rc = nullptr) {
    KxFile f;
    KxFileInit(&f);
    EXPECT_EQ(0, KxFileOpen(&f, "z.bin", "rb"));
    KxGzipFile z;
    KxGzipFileInit(&z, &f);
    std::string out;
    char buf[1000];
    int n;
    while ((n = KxGzipFileRead(&z, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    if (rc) *rc = n;
    KxGzipFileDestroy(&z);
    KxFileDestroy(&f);
    return out;
  }
};

TEST_F(GzipFileTest, ChunksHoldAtMost16384BytesAndDecompressWithZlib) {
  std::string full = Pattern(16384), more = Pattern(16385);
  struct Case {
    std::vector<std::pair<std::string, bool>> parts;
    std::vector<uint32_t> us;
  } cases[] = {
      {{{full, false}}, {}},  // pending until a flush
      {{{full, true}}, {16388}},
      {{{more, true}}, {16388, 5}},
      {{{"abc", true}, {"", true}}, {7, 4}},
  };
  for (const Case& c : cases) {
    Write(c.parts);
    std::vector<Chunk> chunks = Chunks(Slurp("z.bin"));
    ASSERT_EQ(c.us.size(), chunks.size());
    std::string data;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(c.us[i], chunks[i].u);
      std::string payload = chunks[i].block.substr(4);
      uint32_t sum = 0;
      for (unsigned char ch : payload) sum += ch;
      EXPECT_EQ(sum, Be(chunks[i].block, 0));
      data += payload;
    }
    EXPECT_TRUE(data == ReadAll());
  }
}

TEST_F(GzipFileTest, ReadsWhatTheGeneratorWraps) {
  const std::string data = Pattern(100000);
  std::ofstream("plain.bin", std::ios::binary) << data;
  const std::string wrap = std::string(MASTERDBGEN_PATH) + " --wrap-zlib plain.bin -o z.bin";
  ASSERT_EQ(0, system(wrap.c_str()));
  EXPECT_EQ(7u, Chunks(Slurp("z.bin")).size());
  EXPECT_TRUE(data == ReadAll());
}

TEST_F(GzipFileTest, EmptyChunkEndsTheData) {
  Write({{"abc", true}, {"", true}, {"def", true}});
  int rc = 0;
  EXPECT_EQ("abc", ReadAll(&rc));
  EXPECT_EQ(0, rc);
}

TEST_F(GzipFileTest, WriteAndFlushRejectNothingToWrite) {
  KxFile f;
  KxFileInit(&f);
  ASSERT_EQ(0, KxFileOpen(&f, "z.bin", "wb"));
  KxGzipFile z;
  KxGzipFileInit(&z, &f);
  EXPECT_EQ(-1, KxGzipFileFlush(&z));
  EXPECT_EQ(-1, KxGzipFileWrite(&z, "x", 0));
  EXPECT_EQ(-1, KxGzipFileWrite(&z, nullptr, 1));
  KxGzipFileDestroy(&z);
  KxFileDestroy(&f);
}

TEST_F(GzipFileTest, DamagedFiles) {
  std::string data = Pattern(40000);
  Write({{data, true}});
  const std::string good = Slurp("z.bin");
  auto put = [](const std::string& bytes) { std::ofstream("z.bin", std::ios::binary) << bytes; };
  auto be = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  uint32_t c0 = Be(good, 0);
  size_t second = 8 + c0;
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
    size_t kept;  // data bytes read before the end
  } cases[] = {
      {"cut inside the second chunk's lengths", good.substr(0, second + 6), 0, 16384},
      // The read that meets the damage answers -1 and drops what it had copied.
      {"cut inside the compressed bytes", good.substr(0, second + 20), -1, 16000},
      {"compressed length past the end", be(0x7FFFFFF0) + be(16388) + good.substr(8), -1, 0},
      {"no compressed bytes", be(0) + be(4) + good, -1, 0},
      {"block length beyond what C bytes inflate to", be(c0) + be(0xFFFFFF00) + good.substr(8), -1, 0},
      {"block length below the checksum", be(c0) + be(3) + good.substr(8), -1, 0},
      {"flipped compressed byte", good.substr(0, 30) + char(good[30] ^ 0x55) + good.substr(31), -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.bytes);
    int rc = 99;
    std::string got = ReadAll(&rc);
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.kept, got.size());
    EXPECT_TRUE(data.substr(0, c.kept) == got);
  }
}

TEST_F(GzipFileTest, ChecksumMismatchFails) {
  // A chunk whose block carries a wrong sum, compressed by zlib itself.
  std::string block = std::string("\0\0\0\x09", 4) + "ab";  // sum is 195
  std::vector<Bytef> out(compressBound(block.size()));
  uLongf len = out.size();
  ASSERT_EQ(Z_OK, compress(out.data(), &len, reinterpret_cast<const Bytef*>(block.data()), block.size()));
  std::string bytes{0, 0, 0, char(len), 0, 0, 0, char(block.size())};
  bytes.append(reinterpret_cast<const char*>(out.data()), len);
  std::ofstream("z.bin", std::ios::binary) << bytes;
  int rc = 0;
  EXPECT_EQ("", ReadAll(&rc));
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(kxurldbtest::TraceCapture::Contains("KxGzipFileReadNextChunk: Invalid checksum."));
}

}  // namespace
