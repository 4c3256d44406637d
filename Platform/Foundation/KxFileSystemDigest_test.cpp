/*
 * Checks the raw MD5 digest, shown as hex, against the known values for "abc" and for empty input,
 * then the permission change; both calls must throw for a missing file.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "KxException.h"
#include "KxFileSystem.h"
#include "KxHexEncoder.h"
#include "TempCwd.h"

namespace {

TEST(KxFileSystemDigestTest, Md5RawDigestAndChangeMode) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("abc.txt", "abc");
  kxtest::WriteFile("empty.txt", "");
  EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", KxHexEncoder::WordEncode(KxFileSystem::GetFileMD5RawDigest("abc.txt")));
  // The read loop ends at once here, so this is the digest of no bytes.
  EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", KxHexEncoder::WordEncode(KxFileSystem::GetFileMD5RawDigest("empty.txt")));
  EXPECT_THROW(KxFileSystem::GetFileMD5RawDigest("missing.txt"), KxFileException);

  KxFileSystem::ChangeMode("abc.txt", 0640);
  struct stat info;
  ASSERT_EQ(0, ::stat("abc.txt", &info));
  EXPECT_EQ(0640u, info.st_mode & 0777);
  EXPECT_THROW(KxFileSystem::ChangeMode("missing.txt", 0600), KxFileException);
}

}  // namespace
