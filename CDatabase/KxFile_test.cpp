#include "KxFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "KxFileHandle.h"
#include "KxFilePointer.h"
#include "KxFileSystem.h"
#include "KxTestEngine.h"

namespace {

using kxurldbtest::Slurp;
class KxFileTest : public kxurldbtest::EngineTest {
 protected:
  // A plain handle open for reading on a file holding `bytes`.
  KxFileHandle* OpenWith(const std::string& bytes) {
    kxtest::WriteFile("data.bin", bytes);
    KxFileHandle* h = KxFileHandleInit(nullptr, 0, 0);
    EXPECT_EQ(0, h->m_vt.m_Open(h->m_filePtr, "data.bin", "rb"));
    return h;
  }
};

TEST_F(KxFileTest, FilePointerReadsCompactCountsAndStraddlingIntegers) {
  struct Case {
    std::string bytes;
    uint32_t value;
    uint32_t consumed;
  } cases[] = {{std::string("\x05", 1), 5, 1},
               {std::string("\x80\x00\x00\x01\x00", 5), 256, 5},
               {std::string("\xFF\x00\x00\x00\x07", 5), 7, 5}};
  for (const auto& c : cases) {
    KxFileHandle* h = OpenWith(c.bytes + "tail");
    KxFilePointer* p = KxFilePointerInit(h, 0, nullptr);
    ASSERT_EQ(0, KxFilePointerSeek(p, 0));
    uint32_t v = 0;
    ASSERT_EQ(0, KxFilePointerReadExtValue(p, &v));
    EXPECT_EQ(c.value, v);
    EXPECT_EQ(c.consumed, KxFilePointerGetOffset(p));
    KxFilePointerDestroy(p);
    KxFileHandleDestroy(h);
  }

  std::string bytes(4094, 'a');
  bytes += std::string("\x01\x02\x03\x04\x05", 5);
  KxFileHandle* h = OpenWith(bytes);
  KxFilePointer* p = KxFilePointerInit(h, 0, nullptr);
  ASSERT_EQ(0, KxFilePointerSeek(p, 0));
  ASSERT_EQ(0, KxFilePointerSeek(p, 4094));  // inside the first window
  EXPECT_EQ(0u, p->m_offset);
  EXPECT_EQ(4096u, p->m_length);
  uint32_t v = 0;
  ASSERT_EQ(0, KxFilePointerReadULong(p, &v));
  EXPECT_EQ(0x01020304u, v);
  uint16_t s = 0;
  EXPECT_EQ(-1, KxFilePointerReadUShort(p, &s));  // one byte left
  KxFilePointerDestroy(p);
  KxFileHandleDestroy(h);
  KxFileBufferCB noCache{};  // a control block without a cache
  EXPECT_EQ(nullptr, KxFilePointerInit(nullptr, 1, &noCache));
}

TEST_F(KxFileTest, ShortReadsAreErrors) {
  KxFileHandle* h = OpenWith("12345678901");
  char buffer[8];
  ASSERT_EQ(0, h->m_vt.m_Seek(h->m_filePtr, 8, SEEK_SET));
  EXPECT_EQ(KX_ERROR_READ_FILE, h->m_vt.m_ReadExactly(h->m_filePtr, buffer, 8));
  uint32_t value;
  ASSERT_EQ(0, h->m_vt.m_Seek(h->m_filePtr, 9, SEEK_SET));
  EXPECT_EQ(KX_ERROR_READ_FILE, h->m_vt.m_ReadULong(h->m_filePtr, &value));
  KxFileHandleDestroy(h);
}

TEST_F(KxFileTest, BigEndianRoundTripAndCopy) {
  KxFileHandle* out = KxFileHandleInit(nullptr, 0, 0);
  ASSERT_EQ(0, out->m_vt.m_Open(out->m_filePtr, "be.bin", "wb"));
  out->m_vt.m_WriteULong(out->m_filePtr, 0x01020304u);
  out->m_vt.m_WriteUShort(out->m_filePtr, 0x0506);
  out->m_vt.m_WriteUInt64(out->m_filePtr, 0x0708090A0B0C0D0Eull);
  KxFileHandleDestroy(out);
  EXPECT_EQ(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E", 14), Slurp("be.bin"));

  KxFileHandle* src = KxFileHandleInit(nullptr, 0, 0);
  KxFileHandle* dst = KxFileHandleInit(nullptr, 0, 0);
  src->m_vt.m_Open(src->m_filePtr, "be.bin", "rb");
  dst->m_vt.m_Open(dst->m_filePtr, "copy.bin", "wb");
  uint32_t crc = 0, total = 0;
  EXPECT_EQ(0, KxFileHandleCopyData(dst, src, 0xFFFFFFFFu, &crc, &total));
  EXPECT_EQ(14u, total);
  src->m_vt.m_Seek(src->m_filePtr, 10, SEEK_SET);
  EXPECT_EQ(KX_ERROR_READ_FILE, KxFileHandleCopyData(dst, src, 8, nullptr, nullptr));
  KxFileHandleDestroy(src);
  KxFileHandleDestroy(dst);
}

TEST_F(KxFileTest, AdjustSizeRoundsEncipheredSizesToWholeBlocks) {
  KxFileHandle* enc = KxFileHandleInit(nullptr, 0, 1);
  KxFileHandle plainRecord;
  KxFileHandleCreate(&plainRecord);
  KxFileHandle* plain = KxFileHandleInit(&plainRecord, 0, 0);
  struct Case {
    uint32_t in, enciphered, plain;
  } cases[] = {{16, 24, 16}, {17, 24, 17}, {0, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.enciphered, KxFileHandleAdjustSize(enc, c.in));
    EXPECT_EQ(c.plain, KxFileHandleAdjustSize(plain, c.in));
  }
  EXPECT_EQ(plain, KxFileHandleInit(plain, 0, 1));  // already set up: unchanged
  KxFileHandleDestroy(enc);
  KxFileHandleDestroy(plain);
}

TEST_F(KxFileTest, PathHelpers) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {{"a/b/c", "a/b/"}, {"/x", "/"}, {"x", ""}};
  for (const auto& c : cases) {
    char out[64];
    EXPECT_STREQ(c.dir, KxFilesystemGetDirectoryPath(c.path, out));
  }
  char name[64];
  EXPECT_STREQ("dir/idx.007.tmp", KxFileSystemGetTempFileName("dir", "idx", 7, name));
  EXPECT_STREQ("idx.007.tmp", KxFileSystemGetTempFileName("", "idx", 7, name));
  EXPECT_EQ(1, KxFileSystemPathHasLastSlash("a/"));
  EXPECT_STREQ("a/", KxFileSystemPathAddLastSlash("a", name));
}

TEST_F(KxFileTest, XmlEncodedText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a<b", "a&amp;lt;b"},
               {"x\ny", "x&amp;#xay"},
               {"\"&'>\r", "&amp;quot;&amp;amp;&amp;apos;&amp;gt;&amp;#xd"},
               {"\xC3\xA9", "&amp;#233;"},
               {"", ""}};
  for (const auto& c : cases) {
    KxFile f;
    KxFileInit(&f);
    ASSERT_EQ(0, KxFileOpen(&f, "x.xml", "wb"));
    EXPECT_EQ(0, KxFileWriteXmlEncoded(&f, c.in));
    KxFileClose(&f);
    EXPECT_EQ(c.out, Slurp("x.xml"));
  }
  std::string longText(3000, '<');
  KxFile f;
  KxFileInit(&f);
  KxFileOpen(&f, "x.xml", "wb");
  EXPECT_EQ(0, KxFileWriteXmlEncoded(&f, longText.c_str()));
  KxFileClose(&f);
  EXPECT_EQ(3000u * 8, Slurp("x.xml").size());
}

TEST_F(KxFileTest, RemDirRemovesLinksWithoutFollowingThem) {
  namespace fs = std::filesystem;
  fs::create_directories("outside/keep");
  kxtest::WriteFile("outside/file", "x");
  fs::create_directories("tree/sub");
  kxtest::WriteFile("tree/sub/f", "y");
  fs::create_symlink(fs::absolute("outside/file"), "tree/link");
  fs::create_directory_symlink(fs::absolute("outside/keep"), "tree/sub/dirlink");
  EXPECT_EQ(-1, KxFileSystemRemDir("tree", 1, 0));  // a sub-directory without the recursive flag
  fs::permissions("outside/file", fs::perms::owner_read);
  EXPECT_EQ(0, KxFileSystemClearDirectoryRO("tree", 1));
  EXPECT_EQ(fs::perms::owner_read, fs::status("outside/file").permissions() & fs::perms::all);
  EXPECT_EQ(0, KxFileSystemRemDir("tree", 1, 1));
  EXPECT_FALSE(fs::exists("tree"));
  EXPECT_TRUE(fs::exists("outside/file"));
  EXPECT_TRUE(fs::exists("outside/keep"));
}

TEST_F(KxFileTest, PositionsBeyond32BitsAreRefused) {
  {
    std::ofstream("big.bin");
  }
  ASSERT_EQ(0, truncate("big.bin", 5ll << 30));
  KxFile f;
  KxFileInit(&f);
  ASSERT_EQ(0, KxFileOpen(&f, "big.bin", "rb"));
  uint32_t size = 0;
  EXPECT_EQ(KX_ERROR_TELL_FILE, KxFileGetSize(&f, &size));
  ASSERT_EQ(0, KxFileSeek(&f, 0, SEEK_END));
  uint32_t pos = 0;
  EXPECT_EQ(KX_ERROR_TELL_FILE, KxFileTell(&f, &pos));
  KxFileClose(&f);
  EXPECT_EQ(KX_ERROR_TELL_FILE, KxFileSystemGetFileSize("big.bin", &size));
}

}  // namespace
