#include "TransactionJournal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "KxCRC.h"
#include "KxException.h"
#include "KxFileLock.h"
#include "KxFileSystem.h"
#include "LogCapture.h"
#include "FolderRefusals.h"
#include "SmallDisk.h"
#include "TempCwd.h"
#include "WaitFor.h"

namespace {

TEST(TransactionJournalTest, ACommitReadsBackAsWritten) {
  kxtest::TempCwd dir;
  TransactionJournal journal(dir.path() + "/");
  const TransactionJournal::Requests_t requests = {{ApiDefinitions::ADD_CATEGORIES, "{\"a\":\n1}"},
                                                   {ApiDefinitions::DELETE_URLS_IPS, ""}};
  journal.WriteCommit("{1234-abcd}", requests);
  const std::vector<TransactionJournal::Commit> commits = journal.Commits();
  ASSERT_EQ(1u, commits.size());
  EXPECT_EQ("{1234-abcd}", commits[0].id);
  EXPECT_EQ(requests, commits[0].requests);
}

// A damaged commit file is skipped whole: no request of it is replayed.
TEST(TransactionJournalTest, DamagedCommitFilesAreSkipped) {
  const char* const damaged[] = {
      "0 5\nabc\n",            // the body runs past the end
      "0 3\nabc",              // the body's "\n" is missing
      "0 -1\n0 1\nx\n",  // a negative length (read as the largest) over a record
      "0 x\nabc\n",            // no length
      "0 3",                   // no end of the head line
  };
  for (const char* text : damaged) {
    kxtest::TempCwd dir;
    kxtest::LogCapture log("RuleDesk.TransactionJournal");
    kxtest::WriteFile(dir.path() + "/RuleDesk.commit.id1", text);
    EXPECT_TRUE(TransactionJournal(dir.path() + "/").Commits().empty()) << text;
    // Logged with its name and moved aside, not read again at every start.
    EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Journal file RuleDesk.commit.id1 is damaged")) << text;
    EXPECT_NE(access((dir.path() + "/RuleDesk.commit.id1").c_str(), F_OK), 0) << text;
    EXPECT_EQ(access((dir.path() + "/RuleDesk.damaged.id1").c_str(), F_OK), 0) << text;
  }
}

// Commits replay in the order written, whatever the files' times say (a
// clock step back between two commits); files of the format without a
// number come first.
TEST(TransactionJournalTest, ReplayOrderIsTheOrderWritten) {
  kxtest::TempCwd dir;
  const std::string d = dir.path() + "/";
  kxtest::WriteFile(d + "RuleDesk.commit.old", "0 2\n{}\n");
  {
    TransactionJournal journal(d);
    journal.Open();
    for (const char* id : {"c1", "c2", "c3"}) journal.WriteCommit(id, {{ApiDefinitions::ADD_CATEGORIES, id}});
  }
  // c1 newest by its time, c3 oldest.
  const struct timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
  const struct timeval earlier[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimes((d + "RuleDesk.commit.c1").c_str(), later));
  ASSERT_EQ(0, utimes((d + "RuleDesk.commit.c3").c_str(), earlier));
  TransactionJournal reopened(d);
  reopened.Open();
  reopened.WriteCommit("c4", {});
  std::vector<std::string> ids;
  for (const auto& commit : reopened.Commits()) ids.push_back(commit.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"old", "c1", "c2", "c3", "c4"}));
}

// A crash between a temporary file's creation and its rename leaves it:
// the next start removes it, and the lists and commits read as before.
TEST(TransactionJournalTest, OpenRemovesTemporaryFilesACrashLeft) {
  kxtest::TempCwd dir;
  const std::string d = dir.path() + "/";
  {
    TransactionJournal journal(d);
    journal.WriteCommit("t1", {});
    journal.AddLogon("127.0.0.1:1/ab");
  }
  for (const char* name : {"RuleDesk.commit.t2.tmpAbC123", "RuleDesk.txids.tmpX1y2Z3", "RuleDesk.logons.tmpQQQQQQ"})
    kxtest::WriteFile(d + name, "half");
  kxtest::WriteFile(d + "other.tmp1", "not ours");
  TransactionJournal journal(d);
  journal.Open();
  for (const char* name : {"RuleDesk.commit.t2.tmpAbC123", "RuleDesk.txids.tmpX1y2Z3", "RuleDesk.logons.tmpQQQQQQ"})
    EXPECT_NE(access((d + name).c_str(), F_OK), 0) << name;
  EXPECT_EQ(access((d + "other.tmp1").c_str(), F_OK), 0);
  ASSERT_EQ(journal.Commits().size(), 1u);
  EXPECT_EQ(journal.Logons(), std::vector<std::string>{"127.0.0.1:1/ab"});
  journal.RemoveLogon("127.0.0.1:1/ab");
  EXPECT_TRUE(journal.Logons().empty());
  EXPECT_THROW(journal.AddLogon("two words"), KxFileException);
}

// A list file that is damaged or cannot be read is moved aside and logged,
// never read as empty: the entries that could be read stay listed, and a
// second damaged copy does not replace the first.
TEST(TransactionJournalTest, DamagedListFilesAreMovedAsideKeepingWhatReads) {
  struct Case {
    const char* what;
    const char* text;  // null: a directory where the file should be (unreadable)
    std::vector<std::string> kept;
  } cases[] = {
      {"a line that is no entry", "127.0.0.1:1/ab\ntwo words\n127.0.0.1:1/cd\n", {"127.0.0.1:1/ab", "127.0.0.1:1/cd"}},
      {"an empty line", "127.0.0.1:1/ab\n\n", {"127.0.0.1:1/ab"}},
      {"a last line cut short", "127.0.0.1:1/ab\n127.0.0.1:1/c", {"127.0.0.1:1/ab"}},
      {"unreadable", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kxtest::TempCwd dir;
    const std::string d = dir.path() + "/";
    TransactionJournal journal(d);
    for (const char* aside : {"RuleDesk.damaged.logons.1", "RuleDesk.damaged.logons.2"}) {
      if (c.text) {
        kxtest::WriteFile(d + "RuleDesk.logons", c.text);
      } else {
        ASSERT_EQ(0, ::mkdir((d + "RuleDesk.logons").c_str(), 0700));
      }
      kxtest::LogCapture log("RuleDesk.TransactionJournal");
      EXPECT_EQ(journal.Logons(), c.kept);
      EXPECT_TRUE(log.Has(kstr::diag::LV_ERROR, "Journal file RuleDesk.logons is damaged"));
      EXPECT_EQ(access((d + aside).c_str(), F_OK), 0) << aside;
      EXPECT_EQ(journal.Logons(), c.kept);  // written anew, whole
      journal.RemoveLogon("127.0.0.1:1/ab");
      std::remove((d + "RuleDesk.logons").c_str());
    }
  }
  // The ids' list alike.
  kxtest::TempCwd dir;
  kxtest::WriteFile(dir.path() + "/RuleDesk.txids", "t1\nt/2\n");
  TransactionJournal journal(dir.path() + "/");
  EXPECT_EQ(journal.RegisteredIds(), std::vector<std::string>{"t1"});
  EXPECT_EQ(access((dir.path() + "/RuleDesk.damaged.txids.1").c_str(), F_OK), 0);
}

// Whether /proc/locks shows process `pid` waiting for an flock(2) lock on
// the file of inode `inode`.
bool JournalTestWaitsForFlock(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string process = " " + std::to_string(pid) + " ";
  const std::string file = ":" + std::to_string(inode) + " ";
  while (std::getline(locks, line)) {
    if (line.find(" -> FLOCK ") != std::string::npos && line.find(process) != std::string::npos &&
        line.find(file) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A list is changed under a lock that other processes take too: a change
// made in another process waits, blocked in the lock, until the holder lets
// go, and then keeps its entry beside the holder's.
TEST(TransactionJournalTest, ListChangesWaitForTheLockAcrossProcesses) {
  kxtest::TempCwd dir;
  const std::string d = dir.path() + "/";
  TransactionJournal journal(d);
  journal.AddLogon("127.0.0.1:1/ab");
  int go[2];
  ASSERT_EQ(0, ::pipe(go));
  // The writer is forked before the lock is taken: a child's copy of the
  // holder's open file would hold the lock too.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(go[1]);
    char byte = 0;
    int code = 1;
    if (::read(go[0], &byte, 1) == 1) {
      try {
        TransactionJournal(d).AddLogon("127.0.0.1:1/cd");
        code = 0;
      } catch (...) {
      }
    }
    ::_exit(code);
  }
  ::close(go[0]);
  {
    KxFileLock held(d + "RuleDesk.logons.lock");
    struct stat lockFile {};
    EXPECT_EQ(0, ::stat((d + "RuleDesk.logons.lock").c_str(), &lockFile));
    EXPECT_EQ(1, ::write(go[1], "x", 1));
    // The writer is in the lock's queue: its change has not been made.
    EXPECT_TRUE(kxtest::WaitFor([&] { return JournalTestWaitsForFlock(writer, lockFile.st_ino); }, 60000));
    std::ifstream logons(d + "RuleDesk.logons");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(logons), {}), "127.0.0.1:1/ab\n");
  }
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(writer, ::waitpid(writer, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(journal.Logons(), (std::vector<std::string>{"127.0.0.1:1/ab", "127.0.0.1:1/cd"}));
}

// `body` as the journal ends a check-in record: a line of its counts (its
// lines that start "change ", "digest " and "result ") and CRC-32.
std::string Sealed(const std::string& body) {
  std::size_t counts[3] = {0, 0, 0};
  const char* const words[3] = {"change ", "digest ", "result "};
  for (std::size_t at = 0; at < body.size(); at = body.find('\n', at) + 1) {
    for (int w = 0; w < 3; ++w) counts[w] += body.compare(at, 7, words[w]) == 0 ? 1 : 0;
    if (body.find('\n', at) == std::string::npos) break;
  }
  char sum[9];
  std::snprintf(sum, sizeof sum, "%08x", static_cast<unsigned>(KxCRC::Crc32Buffer(body.data(), body.size())));
  return body + "end " + std::to_string(counts[0]) + " " + std::to_string(counts[1]) + " " +
         std::to_string(counts[2]) + " " + sum + "\n";
}

// The journal's record of a check-in round-trips; a damaged one is moved
// aside and counts as none; one whose commit is gone is removed at Open.
TEST(TransactionJournalTest, CheckinRecordsRoundTripAndDamageIsMovedAside) {
  kxtest::TempCwd dir;
  const std::string d = dir.path() + "/";
  TransactionJournal journal(d);
  journal.Open();
  journal.WriteCommit("t1", {{ApiDefinitions::ADD_CATEGORIES, "{}"}});
  TransactionJournal::Checkin written;
  written.after = 42;
  written.changes = {{1, 54, 7}, {2, 89, 9}};
  written.results = {{0, "Added category: A, parent ID: 0"}, {2, "two\nlines"}, {0, ""}};
  const std::string sum(64, 'a');
  written.digests = {{89, 9, sum}};
  journal.WriteCheckin("t1", written);
  TransactionJournal::Checkin read;
  ASSERT_TRUE(journal.ReadCheckin("t1", read));
  EXPECT_EQ(read.after, 42u);
  EXPECT_EQ(read.changes, written.changes);
  EXPECT_EQ(read.digests, written.digests);
  EXPECT_EQ(read.results, written.results);
  // A digest of no edit would be unreadable: never written.
  TransactionJournal::Checkin stray = written;
  stray.digests = {{54, 7, sum}};
  EXPECT_THROW(journal.WriteCheckin("t1", stray), KxFileException);
  ASSERT_TRUE(journal.ReadCheckin("t1", read));
  EXPECT_EQ(read.digests, written.digests);

  // A record without digests (none kept before) reads as it did.
  kxtest::WriteFile(d + "RuleDesk.checkin.t3", Sealed("after 5\nchange 2 89 9\nresult 0 2\nok\n"));
  ASSERT_TRUE(journal.ReadCheckin("t3", read));
  EXPECT_EQ(read.changes, (std::vector<TransactionJournal::Checkin::Change>{{2, 89, 9}}));
  EXPECT_TRUE(read.digests.empty());
  journal.RemoveCheckin("t3");

  const std::string edit = "after 1\nchange 2 89 9\nchange 1 54 7\n";
  const std::string damagedDigests[] = {
      edit + "digest 89 9 " + std::string(63, 'a') + "\n",      // short
      edit + "digest 89 9 " + std::string(64, 'A') + "\n",      // not lower-case hex
      edit + "digest 54 7 " + sum + "\n",                       // an add, no edit
      edit + "digest 89 10 " + sum + "\n",                      // no record of it
      edit + "digest 89 9 " + sum + "\ndigest 89 9 " + sum + "\n",  // twice
      edit + "digest 89 9 " + sum + " x\n",
      "digest 89 9 " + sum + "\n" + edit,                       // before "after"
  };
  for (const std::string& damaged : damagedDigests) {
    SCOPED_TRACE(damaged);
    kxtest::WriteFile(d + "RuleDesk.checkin.t2", Sealed(damaged));
    EXPECT_FALSE(journal.ReadCheckin("t2", read));
    EXPECT_EQ(access((d + "RuleDesk.checkin.t2").c_str(), F_OK), -1);
  }

  for (const char* damaged : {"change 1 2 3\n", "after 1\nresult 0 99\nshort\n", "after 1\nchange 1 2\n", "after x\n"}) {
    SCOPED_TRACE(damaged);
    kxtest::WriteFile(d + "RuleDesk.checkin.t2", Sealed(damaged));
    EXPECT_FALSE(journal.ReadCheckin("t2", read));
    EXPECT_NE(access((d + "RuleDesk.damaged.checkin.t2").c_str(), F_OK), -1);
    EXPECT_EQ(access((d + "RuleDesk.checkin.t2").c_str(), F_OK), -1);
  }
  // t2 has no commit: a later start removes its record; t1's stays.
  kxtest::WriteFile(d + "RuleDesk.checkin.t2", "after 1\n");
  TransactionJournal(d).Open();
  EXPECT_EQ(access((d + "RuleDesk.checkin.t2").c_str(), F_OK), -1);
  EXPECT_TRUE(journal.ReadCheckin("t1", read));
  journal.RemoveCommit("t1");
  EXPECT_FALSE(journal.ReadCheckin("t1", read));
  EXPECT_TRUE(journal.Commits().empty());
}

// A check-in record cut at any line end, changed in any byte, or of the
// earlier format without its end line is damaged: moved aside, so the
// commit is made again rather than counted as applied with what is left
// (cut after its first line, a check-in of no changes).
TEST(TransactionJournalTest, ACheckinRecordCutOrChangedAnywhereIsDamaged) {
  kxtest::TempCwd dir;
  const std::string d = dir.path() + "/";
  TransactionJournal journal(d);
  journal.Open();
  TransactionJournal::Checkin written;
  written.after = 42;
  written.changes = {{1, 54, 7}, {2, 89, 9}};
  written.digests = {{89, 9, std::string(64, 'b')}};
  written.results = {{0, "Added category: A, parent ID: 0"}, {2, "two\nlines"}};
  journal.WriteCheckin("t1", written);
  std::ifstream in(d + "RuleDesk.checkin.t1", std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(whole.back(), '\n');
  TransactionJournal::Checkin read;
  const auto damaged = [&](const std::string& text, const char* why) {
    kxtest::LogCapture log("RuleDesk.TransactionJournal");
    kxtest::WriteFile(d + "RuleDesk.checkin.t2", text);
    const bool read2 = journal.ReadCheckin("t2", read);
    const bool aside = ::unlink((d + "RuleDesk.damaged.checkin.t2").c_str()) == 0;
    const bool logged = log.Has(kstr::diag::LV_ERROR, std::string("Journal file RuleDesk.checkin.t2 is damaged (") + why) &&
                        log.Has(kstr::diag::LV_ERROR, "whether the broker has its commit is not known, the commit is "
                                                      "made again");
    return !read2 && aside && logged && ::access((d + "RuleDesk.checkin.t2").c_str(), F_OK) != 0;
  };
  for (std::size_t cut = whole.find('\n'); cut + 1 < whole.size(); cut = whole.find('\n', cut + 1)) {
    // Cut inside a result's text, its length no longer fits.
    EXPECT_TRUE(damaged(whole.substr(0, cut + 1), "")) << "cut after byte " << cut;
  }
  for (std::size_t at = 0; at < whole.size(); ++at) {
    std::string changed = whole;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    kxtest::WriteFile(d + "RuleDesk.checkin.t2", changed);
    EXPECT_FALSE(journal.ReadCheckin("t2", read)) << "byte " << at << " changed";
    EXPECT_EQ(::unlink((d + "RuleDesk.damaged.checkin.t2").c_str()), 0) << "byte " << at << " changed";
  }
  // Written by the earlier version: no end line.
  EXPECT_TRUE(damaged("after 5\nchange 2 89 9\nresult 0 2\nok\n", "it has no end line"));
  // Bytes after the end line, or counts that are not the records'.
  EXPECT_TRUE(damaged(whole + "change 1 2 3\n", "its end line does not match its records"));
  std::string recounted = whole;
  recounted.replace(whole.rfind("end 2 "), 6, "end 3 ");
  EXPECT_TRUE(damaged(recounted, "its end line does not match its records"));
  ASSERT_TRUE(journal.ReadCheckin("t1", read));
  EXPECT_EQ(read.digests, written.digests);
  EXPECT_EQ(read.results, written.results);
}

// What the folder's syncs saw, for the test below.
struct SyncWatch {
  std::string folder;
  int failures = 0;                 // syncs still to fail with EIO
  std::function<void()> onFailure;  // run as a sync fails
  std::vector<std::size_t> replays; // at each sync: the commits a start made then would replay
};
SyncWatch* g_syncWatch = nullptr;

int WatchedSync(const std::string&) {
  g_syncWatch->replays.push_back(TransactionJournal(g_syncWatch->folder).Commits().size());
  if (g_syncWatch->failures == 0) return 0;
  --g_syncWatch->failures;
  if (g_syncWatch->onFailure) g_syncWatch->onFailure();
  return EIO;
}

// The folder's sync after a commit's record is renamed into place fails (a
// failing disk): the record is taken back before the caller hears of it,
// so a commit its client is told was not made is never replayed. A kill
// before the removal leaves a commit whose client had no answer, one after
// it leaves none. A record that can be neither synced nor removed stays
// and counts as written (the caller answers it as recorded).
TEST(TransactionJournalTest, ACommitWhoseFolderSyncFailsIsTakenBackBeforeTheAnswer) {
  kxtest::TempCwd dir;
  kxtest::SmallDisk disk(dir.path() + "/disk");
  struct Case {
    const char* name;
    int failures;
    bool removalRefused;  // the folder is made immutable as the sync fails
    bool written;
    std::vector<std::size_t> replays;
  };
  const Case cases[] = {
      {"the first sync fails", 1, false, false, {1, 0}},
      {"every sync fails", 100, false, false, {1, 0}},
      {"the record cannot be removed either", 1, true, true, {1}},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.removalRefused && !disk.Mounted()) {
      skipped = disk.Why();
      continue;
    }
    const std::string folder = (c.removalRefused ? disk.Path() : dir.path() + "/" + std::to_string(&c - cases)) + "/";
    if (!c.removalRefused) {
      ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    }
    TransactionJournal journal(folder);
    journal.Open();
    SyncWatch watch{folder, c.failures, nullptr, {}};
    if (c.removalRefused) watch.onFailure = [&disk] { disk.SetImmutable(true); };
    g_syncWatch = &watch;
    const KxFileSystem::DirectorySyncHook previous = KxFileSystem::SetDirectorySyncHookForTests(&WatchedSync);
    bool written = false;
    try {
      journal.WriteCommit("t1", {{ApiDefinitions::ADD_CATEGORIES, "{}"}});
      written = true;
    } catch (const TransactionJournal::Unwritable& e) {
      EXPECT_EQ(std::string(e.what()), "cannot write in RuleDesk's folder " + folder + " (Input/output error)");
    }
    KxFileSystem::SetDirectorySyncHookForTests(previous);
    g_syncWatch = nullptr;
    if (c.removalRefused) disk.SetImmutable(false);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(watch.replays, c.replays);
    TransactionJournal next(folder);
    next.Open();
    EXPECT_EQ(next.Commits().size(), c.written ? 1u : 0u);
    std::vector<KxPath> names;
    KxFileSystem::GetFilesInDirectory(KxPath(folder), names);
    for (const KxPath& name : names) EXPECT_EQ(name.GetPath().find(".tmp"), std::string::npos) << name.GetPath();
    // The folder takes records again: the commit is written as any other.
    next.WriteCommit("t1", {{ApiDefinitions::ADD_CATEGORIES, "{}"}});
    ASSERT_EQ(next.Commits().size(), 1u);
    next.RemoveCommit("t1");
  }
  if (!skipped.empty()) GTEST_SKIP() << "the case of a record that cannot be removed: " << skipped;
}

}  // namespace

// A folder that refuses writes (full, or made immutable) refuses every
// record with Unwritable naming the cause and the folder, leaves nothing
// half-written and keeps what was recorded; the log tells the episode once
// (then once a minute), and its end once a record is written again.
TEST(TransactionJournalTest, AFolderThatRefusesWritesIsNamedAndToldOncePerEpisode) {
  kxtest::TempCwd dir;
  kxtest::SmallDisk disk(dir.path() + "/disk");
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  const std::string folder = disk.Path() + "/";
  kxtest::FakeClock clock(1700000000);
  TransactionJournal journal(folder);
  journal.Open();
  // (A list left empty is written without a block: a full disk takes it.)
  journal.AddRegisteredId("kept");
  journal.AddRegisteredId("kept2");
  journal.WriteCommit("c0", {{ApiDefinitions::ADD_CATEGORIES, "{}"}});
  journal.AddLogon("127.0.0.1:1/ab");
  journal.RemoveLogon("127.0.0.1:1/ab");
  for (const ruledesktest::FolderRefusal& c : ruledesktest::FolderRefusals(disk)) {
    SCOPED_TRACE(c.name);
    kxtest::LogCapture log("RuleDesk.TransactionJournal");
    c.refuse();
    const auto refused = [&](const std::function<void()>& write) {
      try {
        write();
        ADD_FAILURE() << "written";
      } catch (const TransactionJournal::Unwritable& e) {
        EXPECT_EQ(e.what(), c.cause);
      }
    };
    for (int i = 0; i < 5; ++i) {
      refused([&] { journal.AddRegisteredId("t" + std::to_string(i)); });
      refused([&] { journal.RemoveRegisteredId("kept"); });
      refused([&] { journal.WriteCommit("c1", {{ApiDefinitions::ADD_CATEGORIES, "{}"}}); });
      refused([&] { journal.AddLogon("127.0.0.1:1/ab"); });
    }
    const auto told = [&](kstr::diag::KxLevel level, const std::string& text) {
      int n = 0;
      for (const auto& record : log.Records()) {
        n += record.level == level && record.text.find(text) != std::string::npos;
      }
      return n;
    };
    EXPECT_EQ(told(kstr::diag::LV_ERROR, c.cause), 1);
    clock.Advance(KxTimePeriod(0, 0, 1, 1));
    refused([&] { journal.AddRegisteredId("later"); });
    EXPECT_EQ(told(kstr::diag::LV_ERROR, c.cause), 2) << "once a minute while it lasts";
    EXPECT_EQ(journal.RegisteredIds(), (std::vector<std::string>{"kept", "kept2"}));
    EXPECT_EQ(journal.Commits().size(), 1u);
    EXPECT_TRUE(journal.Logons().empty());
    std::vector<KxPath> names;
    KxFileSystem::GetFilesInDirectory(KxPath(folder), names);
    for (const KxPath& name : names) EXPECT_EQ(name.GetPath().find(".tmp"), std::string::npos) << name.GetPath();

    c.allow();
    journal.AddRegisteredId("t9");
    journal.RemoveRegisteredId("t9");
    EXPECT_EQ(told(kstr::diag::LV_INFO, "RuleDesk's folder " + folder + " takes records again"), 1);
    EXPECT_EQ(told(kstr::diag::LV_ERROR, c.cause), 2);
  }
}
