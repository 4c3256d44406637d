// Tests of KxEncryptedOutputFile and KxEncryptedInputFile together: each is
// the other's oracle, and the raw file is checked against the cipher.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "KxBlowfishCipher.h"
#include "KxDBDatabaseField.h"
#include "KxEncryptedInputFile.h"
#include "KxEncryptedOutputFile.h"
#include "KxEncryptionKey.h"
#include "TempCwd.h"
#include "cKXException.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Decipher(std::string bytes) {
  KxEncryptionKey key;
  KxBlowfishCipher cipher(key.GetKey(), key.GetLength());
  cipher.DecryptBuffer(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  return bytes;
}

std::string Pattern(size_t n, int salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + salt) & 0xFF);
  return s;
}

// Writes `data` through a 256-byte buffer and reports how many bytes each
// flush of the file wrote at close.
TEST(KxEncryptedStreams, OutputSizesAndBlocks) {
  kxtest::TempCwd cwd;
  KxEncryptedOutputFile sized(100);
  EXPECT_EQ(sized.GetBufferSize(), 104);
  EXPECT_EQ(KxEncryptedOutputFile(256).GetBufferSize(), 256);
  EXPECT_EQ(KxEncryptedInputFile(65536).GetBufferSize(), 65536);

  struct Case {
    size_t written;
    size_t fileSize;
  };
  // 600 = two whole buffers during Write + 88 at Close; 601 -> 96 at Close.
  const Case cases[] = {{30, 32}, {600, 512 + 88}, {601, 512 + 96}, {512, 512}, {0, 0}};
  for (const Case& c : cases) {
    const std::string data = Pattern(c.written, 3);
    KxEncryptedOutputFile out(256);
    out.Open("f", "w+b");
    out.Write(data.data(), data.size());
    out.Close();
    const std::string raw = Slurp("f");
    EXPECT_EQ(raw.size(), c.fileSize) << c.written;
    EXPECT_EQ(Decipher(raw).substr(0, c.written), data) << c.written;
    if (c.written >= 8) {
      EXPECT_NE(raw.substr(0, 8), data.substr(0, 8)) << "enciphered";
    }
  }
}

TEST(KxEncryptedStreams, RewritesKeepTheBytesAroundThem) {
  kxtest::TempCwd cwd;
  const std::string first = Pattern(600, 1);
  const std::string head = Pattern(24, 99);
  {
    KxEncryptedOutputFile out(256);
    out.Open("f", "w+b");
    out.Write(first.data(), first.size());
    out.Seek(0, SEEK_SET);
    out.Write(head.data(), head.size());
    out.Close();
  }
  std::string plain = Decipher(Slurp("f"));
  EXPECT_EQ(plain.substr(0, 24), head);
  EXPECT_EQ(plain.substr(24, 576), first.substr(24));

  // A rewrite across a buffer boundary keeps the bytes after it, and a
  // seek past the end lands on the end.
  const std::string cross = Pattern(20, 50);
  {
    KxEncryptedOutputFile out(256);
    out.Open("f", "r+b");
    EXPECT_EQ(out.Tell(), static_cast<ssize_t>(plain.size()));
    out.Seek(250, SEEK_SET);
    out.Write(cross.data(), cross.size());
    out.Seek(100000, SEEK_SET);
    EXPECT_EQ(out.Tell(), static_cast<ssize_t>(plain.size()));
    out.Close();
  }
  std::string after = Decipher(Slurp("f"));
  EXPECT_EQ(after.substr(250, 20), cross);
  EXPECT_EQ(after.substr(270, 330), first.substr(270, 330));
  EXPECT_EQ(after.substr(24, 226), first.substr(24, 226));

  // Plain mode stores bytes as they are; big-endian integers.
  {
    KxEncryptedOutputFile out(256);
    out.Open("p", "w+b");
    out.SetEncryption(false);
    unsigned int l = 0x01020304;
    unsigned short s = 0x0506;
    out.WriteLong(&l);
    out.WriteShort(&s);
    out.Close();
  }
  EXPECT_EQ(Slurp("p"), std::string("\x01\x02\x03\x04\x05\x06\0\0", 8));
}

TEST(KxEncryptedStreams, InputSeeksFillsAndShortReads) {
  kxtest::TempCwd cwd;
  const std::string data = Pattern(140000, 5);
  {
    KxEncryptedOutputFile out(65536);
    out.Open("big", "w+b");
    out.Write(data.data(), data.size());
    out.Close();
  }
  KxEncryptedInputFile in(65536);
  in.Open("big", "rb");
  in.Seek(70000, SEEK_SET);
  EXPECT_EQ(in.GetCurrentIndex(), 4464u);
  EXPECT_EQ(in.GetLastReadOffset(), 65536);
  // Overwrite the bytes at 65540 behind the stream's back: a seek within the
  // held buffer must not read the file again, so it still sees the old ones.
  {
    int fd = ::open("big", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "XXXXXXXX", 8, 65536), 8);
    ::close(fd);
  }
  in.Seek(65540, SEEK_SET);
  char b[4];
  ASSERT_EQ(in.Read(b, 4), 4);
  EXPECT_EQ(std::string(b, 4), data.substr(65540, 4));
  EXPECT_EQ(in.Tell(), 65544);
  // Leaving the region and coming back does read the file (the probe works).
  in.Seek(0, SEEK_SET);
  in.Seek(65540, SEEK_SET);
  ASSERT_EQ(in.Read(b, 4), 4);
  EXPECT_NE(std::string(b, 4), data.substr(65540, 4));

  // Reads across fills, then the end: a short ReadLong returns what it got
  // and the field reader turns it into its failure.
  in.Seek(131070, SEEK_SET);
  std::string got(10000, '\0');
  EXPECT_EQ(in.Read(got.data(), got.size()), static_cast<ssize_t>(data.size() - 131070));
  in.Seek(static_cast<ssize_t>(data.size() - 2), SEEK_SET);
  unsigned int v = 0xAAAAAAAA;
  EXPECT_EQ(in.ReadLong(&v), 2);
  EXPECT_EQ(v, 0xAAAAAAAAu);
  in.Seek(static_cast<ssize_t>(data.size() - 2), SEEK_SET);
  KxDBLongFieldType field;
  try {
    field.Read(in);
    ADD_FAILURE();
  } catch (const cKXException& e) {
    EXPECT_STREQ(e.getMessage(nullptr), "Couldn't read a long value.");
    EXPECT_STREQ(e.getSource(), "KxDBDatabaseField::Read()");
  }
  in.GotoEOF();
  EXPECT_EQ(in.Read(b, 1), 0);
  EXPECT_TRUE(in.AtEOF());
}

TEST(KxEncryptedStreams, StringsAreBoundedByTheFile) {
  kxtest::TempCwd cwd;
  const std::string text = Pattern(3000, 9);
  {
    KxEncryptedOutputFile out(256);
    out.Open("s", "w+b");
    const char len[5] = {'\x80', 0, 0, 0x0B, static_cast<char>(0xB8)};  // 3000
    out.Write(len, 5);
    out.Write(text.data(), text.size());
    out.Write("\x00", 1);                                                  // an empty string
    const char huge[5] = {'\x80', 0x7F, 0, 0, 0};                          // 2 GiB: not in the file
    out.Write(huge, 5);
    out.Close();
  }
  KxEncryptedInputFile in(1024);
  in.Open("s", "rb");
  std::string s = "keep:";
  in.ReadString(s);
  EXPECT_EQ(s, "keep:" + text);
  std::string empty = "x";
  in.ReadString(empty);
  EXPECT_EQ(empty, "x");
  std::string never;
  try {
    in.ReadString(never);
    ADD_FAILURE();
  } catch (const cKXException& e) {
    EXPECT_STREQ(e.getMessage(nullptr), "Couldn't read raw data.");
  }
  EXPECT_TRUE(never.empty());
}

}  // namespace
