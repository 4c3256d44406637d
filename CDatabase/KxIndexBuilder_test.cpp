/*
 * Checks how index file names are built from a database's path, version and magic, and how an
 * index file is opened and recognised by its magic. The name test changes one KxDatabaseData step
 * by step, so each expectation rests on the values set before it. The open test writes its own
 * small files and reads them back through KxFileHandle.
 */
#include "KxIndexBuilder.h"

#include <gtest/gtest.h>

#include <string>

#include "KxDatabaseData.h"
#include "KxEncryptedFile.h"
#include "KxFileHandle.h"
#include "KxTestEngine.h"

namespace {

using kxurldbtest::Be;
using kxurldbtest::EngineTest;

TEST(IndexFileNames, FollowDirectoryVersionAndMagic) {
  char name[KX_INDEX_FILE_NAME_SIZE];
  KxDatabaseData d{};
  d.m_magic = KXDB_MAGIC_NUMBER_V7;
  d.m_version = 7;
  d.m_filename = const_cast<char*>("db");
  char host[KX_INDEX_FILE_NAME_SIZE], check[KX_INDEX_FILE_NAME_SIZE];
  // The struct starts zeroed and only the wanted names get a buffer; the call succeeds with the
  // others left null.
  KxIndexBuilderFileNames names{};
  names.m_hostIndex = host;
  names.m_indexCheckFile = check;
  ASSERT_EQ(0, KxIndexBuilderGetFileNames(&d, &names));
  EXPECT_STREQ("host.7.byte.dat", host);
  EXPECT_STREQ("kestrion.ndx.7.byte.chk", check);

  d.m_version = 5021;
  d.m_filename = const_cast<char*>("/opt/db/master.db");
  KxIndexBuilderFileNames ip{};
  ip.m_ipv4Index = name;
  ASSERT_EQ(0, KxIndexBuilderGetFileNames(&d, &ip));
  EXPECT_STREQ("/opt/db/ipindex.5021.byte.dat", name);
  // Only the magic changes here, and the ".byte" part of the name goes with it; the version stays
  // 5021.
  d.m_magic = KXDB_MAGIC_NUMBER_V6;
  ASSERT_EQ(0, KxIndexBuilderGetFileNames(&d, &ip));
  EXPECT_STREQ("/opt/db/ipindex.5021.dat", name);

  // 255 bytes is the most a name may have; one more is refused, not cut.
  std::string dir = "/" + std::string(254 - std::string("/host.5021.dat").size(), 'd');
  // "/host.5021.dat" has 14 characters, so dir is 1 + 240 = 241 long and the whole name 241 + 14 =
  // 255. The extra "d" below makes it 256.
  std::string file = dir + "/db";
  d.m_filename = file.data();
  KxIndexBuilderFileNames hostOnly{};
  hostOnly.m_hostIndex = name;
  ASSERT_EQ(0, KxIndexBuilderGetFileNames(&d, &hostOnly));
  EXPECT_EQ(255u, std::string(name).size());
  file = dir + "d/db";
  d.m_filename = file.data();
  EXPECT_EQ(56, KxIndexBuilderGetFileNames(&d, &hostOnly));
  // A refused name leaves an empty string, not the 255 characters of the call before.
  EXPECT_STREQ("", name);
  file = "/" + std::string(300, 'x') + "/db";
  d.m_filename = file.data();
  EXPECT_EQ(56, KxIndexBuilderGetFileNames(&d, &hostOnly));
}

class IndexFileOpen : public EngineTest {};

TEST_F(IndexFileOpen, ChecksTheMagicPlainOrEnciphered) {
  const uint32_t magic = 0x48694E32;
  kxtest::WriteFile("plain.dat", Be(magic) + "rest");
  kxtest::WriteFile("foreign.dat", Be(0x12345678) + "rest");
  // An enciphered copy of the plain file.
  KxFileHandle w;
  KxFileHandleCreate(&w);
  ASSERT_NE(nullptr, KxFileHandleInit(&w, 0, 1));
  ASSERT_EQ(0, w.m_vt.m_Open(w.m_filePtr, "enc.dat", "wb"));
  ASSERT_EQ(0, w.m_vt.m_WriteULong(w.m_filePtr, magic));
  KxFileHandleDestroy(&w);

  // The foreign file is refused with 76, yet the encrypted flag is expected to be 1.
  const struct {
    const char* name;
    int result;
    uint8_t encrypted;
  } cases[] = {{"plain.dat", 0, 0}, {"enc.dat", 0, 1}, {"foreign.dat", 76, 1}};
  for (const auto& c : cases) {
    KxFileHandle f;
    // Both start at 9, so an output the call leaves unwritten fails the checks below.
    uint8_t exists = 9, encrypted = 9;
    EXPECT_EQ(c.result, KxIndexBuilderOpenFile(&f, c.name, "rb", 0, magic, &exists, &encrypted)) << c.name;
    EXPECT_EQ(1, exists);
    EXPECT_EQ(c.encrypted, encrypted) << c.name;
    KxFileHandleDestroy(&f);
  }
  KxFileHandle f;
  uint8_t exists = 9;
  // With an exists output a missing file is a success; with null in its place the same file is an
  // error.
  EXPECT_EQ(0, KxIndexBuilderOpenFile(&f, "missing.dat", "rb", 0, magic, &exists, nullptr));
  EXPECT_EQ(0, exists);
  KxFileHandleDestroy(&f);
  EXPECT_NE(0, KxIndexBuilderOpenFile(&f, "missing.dat", "rb", 0, magic, nullptr, nullptr));
  KxFileHandleDestroy(&f);
  EXPECT_EQ(0, KxIndexBuilderOpenFile(&f, "foreign.dat", "r+b", 0, magic, nullptr, nullptr));  // no check
  KxFileHandleDestroy(&f);
}

}  // namespace
