/*
 * Checks how the quota agent's tables survive a trip through the file on disk: persist() writes
 * them, cleanup() empties them and loadPersistedData() reads them back. The file starts with the
 * length of what follows, then holds counted user records and counted workstation records.
 * Hand-built files feed the loader damaged or odd input, and a lowered file size limit makes a
 * write fail. The loader goes by the file's date, so a test that expects data back dates the file
 * first.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "ByteBuilder.h"
#include "KxFileSystem.h"
#include "KxQuotaAgentTestSupport.h"
#include "LogCapture.h"

namespace {

using kstr::diag::LV_ERROR;
using kstr::diag::LV_INFO;
using kstr::diag::LV_WARN;
using kxtest::ByteBuilder;

const KxUser kAnn(L"LDAP://dc=corp,dc=com/cn=ann");
const KxWString kPath20(L"LDAP://dc=x/cn=abcde");

class QuotaPersistTest : public kxtest::QuotaAgentFixture {
 protected:
  // An entry for `user` with `minutes` used.
  void UserEntry(const KxUser& user, short minutes) {
    // The availability query comes first because it creates the entry; setQuotaTimeUsed() leaves
    // the tables alone when there is none.
    m_agent->getQuotaTimeAvailable(user, KxInetAddress());
    m_agent->setQuotaTimeUsed(user, KxInetAddress(), minutes);
  }
  void WkStaEntry(const char* address, short minutes) {
    m_agent->getQuotaTimeAvailable(KxUser(L""), KxInetAddress(address));
    m_agent->setQuotaTimeUsed(KxUser(L""), KxInetAddress(address), minutes);
  }
  // A user record takes 23 bytes plus four for each path character. The flag is the last byte,
  // which the offset at the end of ReadingTable relies on.
  static ByteBuilder UserRecord(const KxWString& path, short used, unsigned char flag = 0) {
    ByteBuilder b;
    b.u16(static_cast<std::uint16_t>(path.size())).wstr(path).i16(used).u32(1).i16(-1).u32(0).i16(-1).u32(0).i16(-1).u8(flag);
    return b;
  }
  // Always 24 bytes: the address 10.0.0.`last` in its 16-byte IPv6-mapped form, then the minutes
  // used, the configuration key and the configured time.
  static ByteBuilder WkStaRecord(std::uint8_t last, short used) {
    ByteBuilder b;
    b.u32(0).u32(0).u32(0xFFFF).u8(10).u8(0).u8(0).u8(last).i16(used).u32(1).i16(-1);
    return b;
  }
  // A file holding `payload`, its length first.
  void WriteSurfers(const std::string& payload, std::uint32_t length) {
    // `length` is passed separately from the payload so that a case can make the two disagree.
    kxtest::WriteFile(surferFile, ByteBuilder().u32(length).str(payload).bytes());
    DateFileNow();
  }
  // Lists the working directory, where the quota file lives, so a count of 1 means that nothing
  // was left beside it.
  std::vector<KxPath> Files() {
    std::vector<KxPath> names;
    KxFileSystem::GetFilesInDirectory(m_cwd.path(), names);
    return names;
  }
};

TEST_F(QuotaPersistTest, FileLayout) {
  m_agent->persist();
  // With empty tables the payload is just the two zero counts, so its length is 8.
  EXPECT_EQ(kxtest::Slurp(surferFile), ByteBuilder().u32(8).u32(0).u32(0).bytes());

  UserEntry(KxUser(kPath20), 12);
  WkStaEntry("10.0.0.3", 7);
  m_agent->persist();
  const std::string file = kxtest::Slurp(surferFile);
  // 4 for the length, 4 for the user count, 23 + 4 * 20 = 103 for the user, 4 for the workstation
  // count and 24 for the workstation make 139. The length word leaves itself out and says 135.
  ASSERT_EQ(file.size(), 139u);
  EXPECT_EQ(file.substr(0, 4), ByteBuilder().u32(135).bytes());
  EXPECT_EQ(file.substr(4, 4), ByteBuilder().u32(1).bytes());
  EXPECT_EQ(Files().size(), 1u);  // no temporary file left
  struct stat st {};
  ASSERT_EQ(::stat(surferFile, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  m_agent->cleanup();
  DateFileNow();
  m_agent->loadPersistedData();
  EXPECT_EQ(m_agent->getQuotaTimeUsed(KxUser(kPath20), KxInetAddress()), 12);
  EXPECT_EQ(m_agent->getQuotaTimeUsed(KxUser(L""), KxInetAddress("10.0.0.3")), 7);
}

TEST_F(QuotaPersistTest, FileOfAnotherDayIsSkipped) {
  UserEntry(kAnn, 12);
  m_agent->persist();
  const timespec times[2] = {{kxtest::kMidnight - 120, 0}, {kxtest::kMidnight - 120, 0}};  // yesterday 23:58
  // Both the access and the modification time are moved back before midnight.
  ASSERT_EQ(::utimensat(AT_FDCWD, surferFile, times, 0), 0);
  kxtest::LogCapture log("FilteringService.Quota");
  m_agent->loadPersistedData();
  EXPECT_TRUE(log.Has(LV_INFO, "KxQuotaAgent::loadPersistedData: loading on "));
  EXPECT_TRUE(log.Contains(", file quota_surfers.bak last saved on "));
  // No cleanup() runs in this test, so the 0 also demands that Ann's own entry is gone from memory
  // once the load returns.
  EXPECT_EQ(m_agent->UserEntries(), 0u);
}

TEST_F(QuotaPersistTest, ReadingTable) {
  const KxWString ann = kAnn.getPath();
  // The two paths differ in letter case alone and must count as one user.
  const std::string twoUsers =
      ByteBuilder().u32(2).str(UserRecord(ann, 20, 2)).str(UserRecord(L"LDAP://dc=corp,dc=COM/cn=ANN", 50));
  const std::string twoWkSta = ByteBuilder().u32(2).str(WkStaRecord(1, 5)).str(WkStaRecord(2, 6));
  struct Case {
    const char* name;
    std::string payload;
    std::uint32_t length;
    std::size_t users, wkSta;
    bool error;
  };
  // Ann's path has 28 characters, so each user record is 135 bytes: 274 for the users with their
  // count, 52 for the workstations, 326 in all. Cutting 10 bytes leaves 14 of the last 24-byte
  // record. In the last case the count claims 4294967295 workstations, yet the load must stop
  // after the two present without logging an error.
  const std::string whole = twoUsers + twoWkSta;
  const Case cases[] = {
      {"duplicate user keeps the first record", whole, static_cast<std::uint32_t>(whole.size()), 1, 2, false},
      {"length 0 restores nothing", whole, 0, 0, 0, false},
      {"cut inside a workstation record", whole.substr(0, whole.size() - 10),
       static_cast<std::uint32_t>(whole.size()), 1, 1, true},
      {"failed in-memory write (0xFFFFFFFF)", whole, 0xFFFFFFFF, 0, 0, false},
      {"length past 2^31 with no users", ByteBuilder().u32(0).bytes() + twoWkSta, 0x80000000u, 0, 0, false},
      {"more workstations counted than the length holds",
       twoUsers + ByteBuilder().u32(0xFFFFFFFF).str(WkStaRecord(1, 5)).str(WkStaRecord(2, 6)).bytes(),
       static_cast<std::uint32_t>(whole.size() - 4), 1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_agent->cleanup();
    WriteSurfers(c.payload, c.length);
    kxtest::LogCapture log("FilteringService.Quota");
    m_agent->loadPersistedData();
    EXPECT_EQ(m_agent->UserEntries(), c.users);
    EXPECT_EQ(m_agent->WkStaEntries(), c.wkSta);
    // Compares for equality, so an error logged in a case that expects none fails as well.
    EXPECT_EQ(log.Has(LV_ERROR, "Error reading persisted quota data: "), c.error);
    if (c.users) {
      // 20 is the first record's time; 50 would mean that the duplicate had replaced it.
      EXPECT_EQ(m_agent->getQuotaTimeUsed(kAnn, KxInetAddress()), 20);
    }
  }
  // Flag byte 2 is not "set": it is written back as 0.
  m_agent->cleanup();
  // The table's last case left other data behind, so the intact file is loaded again before it is
  // written back.
  WriteSurfers(whole, static_cast<std::uint32_t>(whole.size()));
  m_agent->loadPersistedData();
  m_agent->persist();
  const std::string file = kxtest::Slurp(surferFile);
  ASSERT_GT(file.size(), 4 + 4 + 22 + 4 * ann.size());
  // After the length and the count (8 bytes) the flag follows 22 + 4 * 28 = 134 bytes of the first
  // record, at offset 142. The size check above keeps this index inside the string.
  EXPECT_EQ(static_cast<int>(file[4 + 4 + 22 + 4 * ann.size()]), 0);
}

TEST_F(QuotaPersistTest, OverLongPathIsLeftOutAndTheRestLoads) {
  // The prefix has 15 characters, so the path has 65536, one more than the record's 16-bit size
  // field can express.
  UserEntry(KxUser(KxWString(L"LDAP://dc=x/cn=") + KxWString(65536 - 15, L'a')), 9);
  UserEntry(kAnn, 4);
  WkStaEntry("10.0.0.3", 7);
  kxtest::LogCapture log("FilteringService.Quota");
  m_agent->persist();
  EXPECT_TRUE(log.Has(LV_WARN, "user path of 65536 characters left out"));
  m_agent->cleanup();
  DateFileNow();
  m_agent->loadPersistedData();
  // The user count in the file must match the records really written, or Ann and the workstation
  // behind her would not load.
  EXPECT_EQ(m_agent->UserEntries(), 1u);
  EXPECT_EQ(m_agent->getQuotaTimeUsed(kAnn, KxInetAddress()), 4);
  EXPECT_EQ(m_agent->getQuotaTimeUsed(KxUser(L""), KxInetAddress("10.0.0.3")), 7);
}

TEST_F(QuotaPersistTest, FailedWriteLeavesThePreviousFileWhole) {
  m_agent->persist();
  const std::string previous = kxtest::Slurp(surferFile);
  // Each record is at least 91 bytes, so 200 of them go far beyond the 1024 allowed below.
  for (int i = 0; i < 200; ++i) UserEntry(KxUser(KxWString(L"LDAP://dc=x/cn=u") + std::to_wstring(i)), 1);

  // The file system refuses to grow a file past 1 KiB: the write fails midway.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process; with the signal ignored, the write returns an
  // error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowering just the soft limit keeps the hard one, so the old value can be restored afterwards.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  kxtest::LogCapture log("FilteringService.Quota");
  m_agent->persist();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(log.Has(LV_ERROR, "Error writing to file: quota_surfers.bak"));
  EXPECT_EQ(kxtest::Slurp(surferFile), previous);
  EXPECT_EQ(Files().size(), 1u);  // no temporary file left
  // The first persist() is the one counted; the failed one must not raise the number.
  EXPECT_EQ(m_agent->GetPersistCount(), 1u);
}

TEST_F(QuotaPersistTest, ShutdownWithoutInitTouchesNothing) {
  // The contents are no valid quota file, so any write by shutdown() would show.
  kxtest::WriteFile(surferFile, "previous");
  m_agent->shutdown();
  EXPECT_EQ(kxtest::Slurp(surferFile), "previous");
  EXPECT_EQ(m_agent->GetPersistCount(), 0u);
}

}  // namespace
