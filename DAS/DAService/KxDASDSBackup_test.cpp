/*
 * Checks the snapshot backup against real files and its ini file. Each test feeds snapshot files
 * and change file names to the singleton under storage keys, saves, and compares the ini entries,
 * the numbered files in the backup folder and the stored items. The second test also winds the
 * state back through Restore.
 */
#include "KxDASDSBackup.h"

#include <gtest/gtest.h>

#include "DirsyncStorageFixture.h"
#include "KxFileSystem.h"
#include "KxIniFile.h"

namespace {

class KxDASDSBackupTest : public kxtest::DirsyncStorageFixture {
 protected:
  // Asks for the instance on every call, so a test that destroys and initialises the singleton
  // midway goes on with the new one.
  KxDASDSBackup& backup() { return *KxDASDSBackup::GetInstance(); }
  const std::string kBackupDir = "snapshots/backup/";
  // One update: a snapshot file "<name>.dat" moved in under key 0 with change file `ldif`.
  void Update(const std::string& name, const std::string& ldif) {
    // The content is the name itself, so a restored file shows which update it came from.
    kxtest::WriteFile("snapshots/" + name + ".dat", name);
    // A failing ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(backup().BackupSnapshot(0, "snapshots/" + name + ".dat"));
    backup().BackupLDIF(0, ldif);
    ASSERT_TRUE(backup().Save());
  }
  static bool Exists(const std::string& path) { return KxFileSystem::Exists(KxPath(path)); }
};

TEST_F(KxDASDSBackupTest, IniRoundTripAndNumbers) {
  EXPECT_TRUE(backup().IsEmpty());
  kxtest::WriteFile("snapshots/a.dat", "a");
  kxtest::WriteFile("snapshots/b.dat", "b");
  ASSERT_TRUE(backup().BackupSnapshot(0, "snapshots/a.dat"));
  ASSERT_TRUE(backup().BackupSnapshot(1, "snapshots/b.dat"));
  // One running number spans the keys: a.dat under key 0 gets 1, b.dat under key 1 gets 2.
  EXPECT_TRUE(Exists(kBackupDir + "a.dat_1.bak"));
  EXPECT_TRUE(Exists(kBackupDir + "b.dat_2.bak"));
  backup().BackupLDIF(0, "DAS-1.ldif");
  backup().BackupLDIF(1, "DAS-2.ldif");
  backup().BackupLDIF(2, "DAS-3.ldif");
  ASSERT_TRUE(backup().BackupSnapshot(3, ""));  // no LDIF name: written empty
  ASSERT_TRUE(backup().SetFilesSent(true));
  // Passing false succeeds but does not clear the flag, which stays set until Reset.
  ASSERT_TRUE(backup().SetFilesSent(false));
  EXPECT_TRUE(backup().IsFilesSent());
  EXPECT_FALSE(backup().IsEmpty());

  KxIniFile::NameValueMap_t entries;
  ASSERT_TRUE(KxIniFile::GetIniFileSectionEntries(backup().GetBackupFile(), "Backup", entries));
  EXPECT_EQ("4", entries["Updates"]);
  EXPECT_EQ("1", entries["FilesSent"]);
  EXPECT_EQ("", entries["PostBackup"]);
  EXPECT_EQ("LF*DAS-1.ldif|SN*a.dat_1.bak", entries["Update1"]);
  EXPECT_EQ("LF*DAS-2.ldif|SN*b.dat_2.bak", entries["Update2"]);
  EXPECT_EQ("LF*DAS-3.ldif|", entries["Update3"]);
  EXPECT_EQ("", entries["Update4"]);

  KxDASDSBackup::DestroyInstance();
  ASSERT_TRUE(KxDASDSBackup::Initialize(*params));
  // Four updates were written, but the empty fourth is not loaded back, hence three.
  ASSERT_EQ(3u, backup().StoredItems().size());
  EXPECT_TRUE(backup().StoredItems()[0].HasSnapshot("a.dat_1.bak"));
  EXPECT_TRUE(backup().StoredItems()[2].Snapshots().empty());
  EXPECT_TRUE(backup().IsFilesSent());
  EXPECT_TRUE(backup().Reset());
  EXPECT_FALSE(backup().IsFilesSent());
  EXPECT_TRUE(backup().IsEmpty());
  EXPECT_FALSE(Exists(kBackupDir + "a.dat_1.bak"));
  // A backup file already gone counts as deleted.
  backup().BackupLDIF(0, "gone.ldif");
  EXPECT_TRUE(backup().Save());
  EXPECT_TRUE(backup().Reset());
}

TEST_F(KxDASDSBackupTest, RestoreThirdOfFiveAndPostAndUnknown) {
  for (int i = 1; i <= 5; ++i) Update("s" + std::to_string(i), "L" + std::to_string(i));
  ASSERT_EQ(5u, backup().StoredItems().size());
  kxtest::WriteFile("snapshots/cur.dat", "cur");
  ASSERT_TRUE(backup().BackupSnapshot(0, "snapshots/cur.dat"));
  // Updates s1 to s5 took the numbers 1 to 5, so this one, not yet saved, gets 6.
  const std::string curBackup = kBackupDir + "cur.dat_6.bak";
  ASSERT_TRUE(Exists(curBackup));

  // Going back to L3 puts s3 in place and drops updates 3, 4 and 5 together with the pending cur
  // backup, so 5 - 3 = 2 items remain.
  ASSERT_TRUE(backup().Restore(*params, "L3"));
  EXPECT_EQ("s3", Slurp("snapshots/s3.dat"));
  EXPECT_FALSE(Exists("snapshots/s4.dat"));
  EXPECT_FALSE(Exists(kBackupDir + "s4.dat_4.bak"));
  EXPECT_FALSE(Exists(kBackupDir + "s5.dat_5.bak"));
  EXPECT_FALSE(Exists(curBackup));
  EXPECT_TRUE(Exists(kBackupDir + "s1.dat_1.bak"));
  ASSERT_EQ(2u, backup().StoredItems().size());

  // An unknown change file name counts as success and leaves the stored items alone.
  EXPECT_TRUE(backup().Restore(*params, "nobody"));
  EXPECT_EQ(2u, backup().StoredItems().size());

  // The post item takes the current snapshots; restoring it empties the folder.
  kxtest::WriteFile("snapshots/p.dat", "p");
  ASSERT_TRUE(backup().BackupSnapshot(0, "snapshots/p.dat"));
  ASSERT_TRUE(backup().BackupPost("POST.ldif"));
  EXPECT_TRUE(backup().StoredItems().empty());
  kxtest::WriteFile("snapshots/stray.dat", "x");
  ASSERT_TRUE(backup().SetFilesSent(true));
  ASSERT_TRUE(backup().Restore(*params, "POST.ldif"));
  EXPECT_FALSE(Exists("snapshots/stray.dat"));
  // s3.dat came back with the L3 restore above and is not part of the post item, so it goes too.
  EXPECT_FALSE(Exists("snapshots/s3.dat"));
  EXPECT_EQ("p", Slurp("snapshots/p.dat"));
  EXPECT_TRUE(backup().IsEmpty());
  EXPECT_FALSE(backup().IsFilesSent());
}

}  // namespace
