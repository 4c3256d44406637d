/*
 * Exercises the database object against small master, update and custom database files written by
 * the tests: loading, index and info files, switching, installations and handle lists. The fixture
 * collects the objects and handles a test makes and destroys them afterwards, so a test that
 * destroys a database itself must also take it off the fixture's list. After a load or an
 * installation the tests read the shared fields directly, and failure cases check that what was
 * installed before is still there. Index file names carry the database version, so different
 * databases loaded side by side get different versions. Two tests run reader threads against
 * repeated installations, and two refuse allocations one after another.
 */
#include "KxDatabase.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CustomDBBuilder.h"
#include "FakeClock.h"
#include "KxCategorizationEngine.h"
#include "KxCustomDb.h"
#include "KxDatabaseHandle.h"
#include "KxDatabaseHeader.h"
#include "KxDatabaseIndex.h"
#include "KxDatabaseLoad.h"
#include "KxFilePointer.h"
#include "KxFileSystem.h"
#include "KxMasterDbDescription.h"
#include "KxRTU.h"
#include "KxTestEngine.h"
#include "KxTestMasterDb.h"

namespace {

using kxurldbtest::MasterDbSpec;
using kxurldbtest::ModifiedNs;
using kxurldbtest::TraceCapture;
using kxurldbtest::WriteMasterDb;
using kxurldbtest::WriteUpdate7;

const char* const kInfoFile = "kestrion.db.info";
// The name contains 7001, the version WriteMasterDb gives a file by default; a test that loads
// another version has its host index under another name.
const char* const kHostIndex = "host.7001.byte.dat";

class DatabaseTest : public kxurldbtest::EngineTest {
 protected:
  // Handles go before databases because a handle still refers to its database, and the base
  // fixture is torn down last, when no object is left.
  void TearDown() override {
    for (KxDatabaseHandle* h : m_handles) KxDatabaseHandleDestroy(h);
    for (KxDatabase* d : m_databases) KxDatabaseDestroy(d);
    kxurldbtest::EngineTest::TearDown();
  }
  // A database object for `path`, destroyed after the test.
  KxDatabase* Make(const char* path, const char* rtu = nullptr) {
    KxDatabase* d = KxDatabaseInit(path, rtu);
    if (d != nullptr) m_databases.push_back(d);
    return d;
  }
  KxDatabaseHandle* Handle(KxDatabase* d) {
    KxDatabaseHandle* h = KxDatabaseHandleInit(d);
    // Put at the front, so that the newest handle is destroyed first.
    if (h != nullptr) m_handles.insert(m_handles.begin(), h);
    return h;
  }
  // master.db loaded and current with update u1.rtu (5021) installed;
  // u2.rtu (5022) written beside it.
  KxDatabase* LoadedWithUpdate() {
    WriteMasterDb("master.db");
    WriteUpdate7("u1.rtu", 5021);
    WriteUpdate7("u2.rtu", 5022);
    KxDatabase* d = Make("master.db");
    if (KxDatabaseLoadAndSwitchDatabase(nullptr, d) != 0 || KxDatabaseUseRTU(d, "u1.rtu") != 0) return nullptr;
    return d;
  }
  // For a database the test has destroyed itself; without this call TearDown would destroy it a
  // second time. The pointer must be in the list, since erasing the end iterator is undefined.
  void Forget(KxDatabase* d) { m_databases.erase(std::find(m_databases.begin(), m_databases.end(), d)); }
  static uint32_t UpdateVersion(KxDatabase* d) {
    uint32_t version = 0, sequence = 0;
    KxRTUGetVersionInfo(d->m_shared->m_currentRTU, &version, &sequence);
    return version;
  }
  // Answers 0 when no custom database is installed; otherwise the identifier, which is the build
  // time given to WriteCustomDb.
  static uint32_t CustomId(KxDatabase* d) {
    uint32_t id = 0;
    if (d->m_shared->m_currentCDB != nullptr) KxCustomDbGetId(d->m_shared->m_currentCDB, &id);
    return id;
  }
  // Writes a custom database stamped with `when` (its identifier).
  static void WriteCustomDb(const std::string& path, int64_t when) {
    // The clock is fixed for the life of this object, which must cover the build: a file written
    // with 1700000001 later answers exactly that number as its identifier.
    kxtest::FakeClock clock(when);
    CustomDBBuilder b(path, false, "", "");
    kxdbgen::LoadCustomDbDescription(
        R"({"customDb": {"categories": [{"id": 1900, "name": "Shops"}],
                         "urls": [{"url": "http://shop.example/", "categories": [1900]}]}})",
        b);
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(0, b.BuildDatabase());
  }

  std::vector<KxDatabase*> m_databases;
  std::vector<KxDatabaseHandle*> m_handles;
};

// ---- load ----

TEST_F(DatabaseTest, PreloadRejectsForeignVersionSixAndDamagedFiles) {
  WriteMasterDb("master.db");
  kxurldbtest::WriteBytes("foreign.db", std::string("\x12\x34\x56\x78 not a database at all"));
  // The length 14 is spelled out because the literal contains zero bytes, at the first of which a
  // plain conversion to a string would stop.
  kxurldbtest::WriteBytes("six.db", std::string("\x01\x19\x19\x60\x00\x00\x04\xd2\x00\x00\x00\x07\x00\x00", 14));
  std::rename("master.db", "crc.db");
  // One changed byte at offset 40 leaves the file loadable: the table below expects KX_ERROR_CRC
  // with the check on and 0 with it off.
  kxurldbtest::SpoilByte("crc.db", 40);
  struct {
    const char* path;
    uint8_t check;
    int rc;
  } cases[] = {{"foreign.db", 0, KX_ERROR_DB_MAGIC_NUMBER}, {"six.db", 0, KX_ERROR_INVALID_DB},
               {"crc.db", 1, KX_ERROR_CRC}, {"crc.db", 0, 0}, {"missing.db", 0, KX_ERROR_OPEN_FILE}};
  for (const auto& c : cases) {
    KxDatabase* d = Make(c.path);
    ASSERT_NE(nullptr, d);
    // Taken anew for every case, because an earlier successful preload may have changed the
    // setting.
    const uint8_t before = KxCategorizationEngineIsDatabaseEncrypted();
    EXPECT_EQ(c.rc, KxDatabasePreload(d, c.check)) << c.path;
    // Both settings were tried for the foreign file, and neither sticks.
    if (c.rc == KX_ERROR_DB_MAGIC_NUMBER) {
      EXPECT_EQ(before, KxCategorizationEngineIsDatabaseEncrypted());
    }
  }

  // KxDatabaseLoad has no check argument and follows the engine's setting, so the file that
  // preloaded without the check is refused here. The failed object stays in the loading state.
  KxCategorizationEngineSetCRC32Validation(1);
  KxDatabase* d = Make("crc.db");
  EXPECT_EQ(KX_ERROR_CRC, KxDatabaseLoad(d));
  EXPECT_EQ(KX_DATABASE_STATE_LOADING, d->m_state);
}

TEST_F(DatabaseTest, LoadAndSwitchMakesTheObjectCurrentWithItsLists) {
  WriteMasterDb("master.db");
  KxDatabase* d = Make("master.db");
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(KX_DATABASE_STATE_NOT_LOADED, d->m_state);
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, d));
  EXPECT_EQ(d, KxCategorizationEngineGetCurrentDatabase());
  EXPECT_EQ(KX_DATABASE_STATE_LOADED, d->m_state);
  ASSERT_NE(nullptr, d->m_masterHandle);
  EXPECT_EQ(KX_DBH_VALID_MASTER, d->m_masterHandle->m_handle->m_isValid);
  EXPECT_EQ(d->m_masterHandle, KxDatabaseGetMasterHandle(d));
  // The master handle is reached through m_masterHandle alone and is not entered in the list of
  // handles.
  EXPECT_EQ(nullptr, d->m_handleList);
  KxDatabaseShared* s = d->m_shared;
  EXPECT_EQ(7001u, s->m_data.m_version);
  ASSERT_GE(s->m_categories.m_size, 3);
  EXPECT_EQ(3, s->m_categories.m_entries[3].m_category);
  EXPECT_EQ(2, s->m_data.m_regex.m_numberOfCategories);
  EXPECT_EQ(3, s->m_data.m_regex.m_regex[0].m_category);
  EXPECT_EQ(1u, s->m_mtu.m_numberOfSets);
  // Neither an update nor a custom database was named, so both places stay empty after the load.
  EXPECT_EQ(nullptr, s->m_currentRTU);
  EXPECT_EQ(nullptr, s->m_currentCDB);
}

// A database without its optional lists must load with one audit line for each absent section and
// no error line, while absent categories fail the load.
TEST_F(DatabaseTest, OptionalSectionsMayBeMissingButNotTheCategories) {
  MasterDbSpec bare;
  bare.lists = false;
  WriteMasterDb("bare.db", bare);
  KxDatabase* d = Make("bare.db");
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, d));
  std::vector<kxurldbtest::TraceLine> lines = TraceCapture::Take();
  for (const char* what : {"Regex header not found in bare.db.", "Embedded URL header not found in bare.db.",
                           "MTU header not found in bare.db.", "Permitted Site header not found in bare.db.",
                           "Safe Search header not found in bare.db."}) {
    bool audited = false;
    // Text and level have to match on the same line; the right text at another level does not
    // count.
    for (const auto& l : lines) audited |= l.text.find(what) != std::string::npos && l.level == KxTraceLevelAudit;
    EXPECT_TRUE(audited) << what;
  }
  for (const auto& l : lines) EXPECT_NE(KxTraceLevelError, l.level) << l.text;

  MasterDbSpec none;
  none.categories = false;
  // Another version: index files of one version beside a loaded database are
  // that database's (a build of other ones under the same names is refused).
  none.version = 7002;
  WriteMasterDb("none.db", none);
  KxDatabase* n = Make("none.db");
  // The loaded database is passed as the old one, to show that a failed switch leaves it current
  // and the new object in the loading state.
  EXPECT_EQ(KX_ERROR_CATEGORY_HEADER_NOT_FOUND, KxDatabaseLoadAndSwitchDatabase(d, n));
  EXPECT_EQ(KX_DATABASE_STATE_LOADING, n->m_state);
  EXPECT_EQ(d, KxCategorizationEngineGetCurrentDatabase());
}

// An outside integration starts enciphered; a plain file switches the setting
// once, and a later enciphered file meets the engine's refusal.
TEST_F(DatabaseTest, EncryptionSettingSwitchesOnlyBeforeTheFirstLoad) {
  kxurldbtest::UseServerKey();
  WriteMasterDb("plain.db");
  MasterDbSpec other;
  // A version of its own keeps the index file names apart from those of plain.db, so that the
  // encryption setting is what refuses the second load.
  other.version = 7002;
  WriteMasterDb("enciphered.db", other, true);
  ASSERT_EQ(1, KxCategorizationEngineIsDatabaseEncrypted());
  KxDatabase* plain = Make("plain.db");
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, plain));
  EXPECT_EQ(0, KxCategorizationEngineIsDatabaseEncrypted());
  KxDatabase* enciphered = Make("enciphered.db");
  // By now plain.db is loaded and has moved the setting from 1 to 0; the enciphered file would
  // need it moved back, which the engine refuses.
  EXPECT_EQ(KX_ERROR_OTHER, KxDatabaseLoadAndSwitchDatabase(plain, enciphered));
  EXPECT_TRUE(TraceCapture::Contains("KxDatabaseGetDBMagicNumber: Failed to set database encryption."));
  EXPECT_EQ(plain, KxCategorizationEngineGetCurrentDatabase());
}

TEST_F(DatabaseTest, EncipheredFileLoadsAndSwitchesAPlainEngine) {
  // The fixture's engine starts enciphered, so the library is reset and initialised again with
  // other parameters. The trace handler is set again as well.
  kxurldbtest::ResetLibrary();
  KxCategorizationEngineSetTraceHandler(&TraceCapture::Handler);
  KxCategorizationEngineInitParams p = kxurldbtest::DefaultParams();
  p.m_integrationType = KX_INTERNAL_INTEGRATION;
  // The request for an unenciphered start travels in this field as a special mark; the check after
  // the initialisation confirms that the setting is then 0.
  p.m_disableBufferManager = KX_UNENCRYPTED_DATABASE_MARK;
  ASSERT_EQ(0, KxCategorizationEngineInit(&p));
  kxurldbtest::UseServerKey();
  ASSERT_EQ(0, KxCategorizationEngineIsDatabaseEncrypted());
  WriteMasterDb("enciphered.db", {}, true);
  KxDatabase* d = Make("enciphered.db");
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, d));
  EXPECT_EQ(1, KxCategorizationEngineIsDatabaseEncrypted());
  EXPECT_EQ(1, d->m_shared->m_data.m_isEncrypted);
  EXPECT_EQ(7001u, d->m_shared->m_data.m_version);
  EXPECT_EQ(3, d->m_shared->m_categories.m_entries[3].m_category);
}

// ---- index and info files ----

struct InfoFile {
  uint32_t version;
  uint16_t year, month, day, indexVersion;
};

// Copies the fields in the machine's own byte order. A file shorter than 12 bytes records a
// failure and answers all zeros, since a function with a result cannot use the fatal assertions.
InfoFile ReadInfo() {
  InfoFile f{};
  std::string bytes = kxurldbtest::ReadBytes(kInfoFile);
  EXPECT_EQ(20u, bytes.size());  // the record, then the database file's identity
  if (bytes.size() >= 12) {
    std::memcpy(&f.version, bytes.data(), 4);
    std::memcpy(&f.year, bytes.data() + 4, 2);
    std::memcpy(&f.month, bytes.data() + 6, 2);
    std::memcpy(&f.day, bytes.data() + 8, 2);
    std::memcpy(&f.indexVersion, bytes.data() + 10, 2);
  }
  return f;
}

// Back-dates a file so that a rewrite shows in its modification time.
void BackDate(const std::string& path) {
  // Access and modification time both become 1000000 seconds after the epoch, in January 1970,
  // which no rewrite during the test can produce by chance.
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

TEST_F(DatabaseTest, FirstLoadWritesTheInfoFileAndLaterLoadsReuseTheIndexes) {
  WriteMasterDb("master.db");
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, Make("master.db")));
  InfoFile info = ReadInfo();
  EXPECT_EQ(7001u, info.version);
  EXPECT_EQ(2026, info.year);
  EXPECT_EQ(12, info.month);
  EXPECT_EQ(1, info.day);
  EXPECT_EQ(2, info.indexVersion);
  ASSERT_TRUE(KxFileSystemExists(kHostIndex));
  // Back-dated after the first load and before the second: unchanged times afterwards then prove
  // that neither file was written again.
  BackDate(kHostIndex);
  BackDate(kInfoFile);
  const int64_t index = ModifiedNs(kHostIndex), stamp = ModifiedNs(kInfoFile);
  KxDatabase* second = Make("master.db");
  ASSERT_EQ(0, KxDatabaseLoad(second));
  EXPECT_EQ(index, ModifiedNs(kHostIndex));
  EXPECT_EQ(stamp, ModifiedNs(kInfoFile));
}

// Each case loads a database, alters the info file or the database file, and loads again. Only the
// unaltered case may keep the index; every other one must rebuild it and leave a corrected info
// file.
TEST_F(DatabaseTest, AnotherDatabaseOrIndexVersionRebuilds) {
  struct {
    const char* what;
    MasterDbSpec spec;
    uint16_t indexVersion;
  } cases[] = {{"same", {}, 2},          {"other version", {7001 + 0}, 2}, {"other date", {}, 2},
               {"index version 3", {}, 3}, {"other sites", {}, 2},          {"no identity", {}, 2}};
  // Both database files carry 7001 here; the info file is set to 6999 instead, so the host index
  // keeps the name whose time is compared.
  cases[1].spec.version = 7001;  // the version differs through the info file below
  cases[2].spec.day = 2;
  // Version, date and index version all agree in this case, so only the stored identity of the
  // database file can reveal the change.
  cases[4].spec.host = "www.other.example";  // same version and date
  for (const auto& c : cases) {
    WriteMasterDb("master.db");
    KxDatabase* first = Make("master.db");
    ASSERT_EQ(0, KxDatabaseLoad(first)) << c.what;
    // The first object must be gone before the second load, because building other indexes under
    // the names of a loaded database is refused.
    KxDatabaseDestroy(first);
    Forget(first);
    InfoFile info = ReadInfo();
    if (std::string(c.what) == "other version") info.version = 6999;
    info.indexVersion = c.indexVersion;
    std::string bytes = kxurldbtest::ReadBytes(kInfoFile);
    ASSERT_EQ(20u, bytes.size());
    // Cut before the fields are copied in. The last of them ends at byte 12, so the copies fit the
    // short form too, and in the long form they leave the 8 identity bytes as they were.
    if (std::string(c.what) == "no identity") bytes.resize(12);  // an info file of an older build
    std::memcpy(&bytes[0], &info.version, 4);
    std::memcpy(&bytes[4], &info.year, 2);
    std::memcpy(&bytes[6], &info.month, 2);
    std::memcpy(&bytes[8], &info.day, 2);
    std::memcpy(&bytes[10], &info.indexVersion, 2);
    kxurldbtest::WriteBytes(kInfoFile, bytes);
    // In the "same" case this writes an identical database once more, which must still count as
    // the one the indexes were built from.
    WriteMasterDb("master.db", c.spec);
    // Has to come after the first load, which writes the index, and before the second, whose
    // rewrite it is meant to expose.
    BackDate(kHostIndex);
    const int64_t before = ModifiedNs(kHostIndex);
    KxDatabase* second = Make("master.db");
    ASSERT_EQ(0, KxDatabaseLoad(second)) << c.what;
    const bool rebuilt = ModifiedNs(kHostIndex) != before;
    EXPECT_EQ(std::string(c.what) != "same", rebuilt) << c.what;
    // Whatever was put into the info file, it must describe the loaded database again: 6999 is
    // back to 7001, index version 3 is back to 2, and the changed date shows day 2.
    info = ReadInfo();
    EXPECT_EQ(7001u, info.version) << c.what;
    EXPECT_EQ(c.spec.day, info.day) << c.what;
    EXPECT_EQ(2, info.indexVersion) << c.what;
    KxDatabaseDestroy(second);
    Forget(second);
  }
}

TEST_F(DatabaseTest, IndexRebuildsRemoveReadsTheHeaderAndProtocolsAreExtracted) {
  MasterDbSpec spec;
  spec.protocols = true;
  WriteMasterDb("master.db", spec);
  KxDatabase* d = Make("master.db");
  ASSERT_EQ(0, KxDatabaseLoad(d));
  BackDate(kHostIndex);
  const int64_t before = ModifiedNs(kHostIndex);
  // The indexes are already current after the load, yet this call must write them again.
  ASSERT_EQ(0, KxDatabaseIndex(d));
  EXPECT_NE(before, ModifiedNs(kHostIndex));
  ASSERT_EQ(0, KxDatabaseExtractProtocols(d));
  // Seven bytes, counted because of the zeros among them. The literal is split before "abc"
  // because those letters are hexadecimal digits and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(std::string("\x00\x02\x00\x03" "abc", 7), kxurldbtest::ReadBytes("protocols.7001.dat"));
  KxDatabaseDestroy(d);
  Forget(d);

  // This object has not been loaded and its magic number is still 0. The index file names contain
  // the version, so the removal has to read the header first, which the magic number set
  // afterwards shows.
  KxDatabase* fresh = Make("master.db");
  ASSERT_EQ(0u, fresh->m_shared->m_data.m_magic);
  ASSERT_EQ(0, KxDatabaseRemoveIndexFiles(fresh));
  EXPECT_EQ(KXDB_MAGIC_NUMBER_V7, fresh->m_shared->m_data.m_magic);
  EXPECT_FALSE(KxFileSystemExists(kHostIndex));
  EXPECT_FALSE(KxFileSystemExists("siteIndex.7001.byte.dat"));
}

// ---- switch, updates, custom database ----

uint32_t VersionThroughHandle(KxDatabaseHandle* h) {
  KxDatabase* d = KxDatabaseHandleGetDatabase(h);
  uint32_t offset = 0, length = 0, version = 0;
  EXPECT_EQ(0, KxDatabaseGetHeaderEntry(&d->m_shared->m_data, KxDatabaseHandleGetDatabaseFileHandle(h), 256,
                                        &offset, &length));
  EXPECT_EQ(0, KxFilePointerSeek(h->m_pointer, offset));
  EXPECT_EQ(0, KxFilePointerReadULong(h->m_pointer, &version));
  return version;
}

TEST_F(DatabaseTest, SwitchMovesHandlesUpdateAndCustomDatabase) {
  WriteMasterDb("old.db");
  MasterDbSpec next;
  next.version = 7002;
  WriteMasterDb("new.db", next);
  WriteUpdate7("update.rtu", 5021);
  WriteCustomDb("custom.db", 1700000000);
  // The update named here is only pending until the load installs it; the custom database is
  // installed by a separate call afterwards.
  KxDatabase* old = Make("old.db", "update.rtu");
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, old));
  ASSERT_EQ(0, KxDatabaseUseCustomDb(old, "custom.db"));
  KxDatabaseHandle* a = Handle(old);
  KxDatabaseHandle* b = Handle(old);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(7001u, VersionThroughHandle(a));
  EXPECT_EQ(5021u, UpdateVersion(old));

  KxDatabase* fresh = Make("new.db");
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(old, fresh));
  EXPECT_EQ(fresh, KxCategorizationEngineGetCurrentDatabase());
  // Both handles were made on the old object and are not touched by the test, so the switch itself
  // must have moved them to the new file.
  for (KxDatabaseHandle* h : {a, b}) {
    EXPECT_EQ(fresh, KxDatabaseHandleGetDatabase(h));
    EXPECT_EQ(7002u, VersionThroughHandle(h));
  }
  // The update and the custom database change owner: the old object no longer points to them, so
  // destroying it cannot free what the new one uses.
  EXPECT_EQ(nullptr, old->m_shared->m_currentRTU);
  EXPECT_EQ(nullptr, old->m_shared->m_currentCDB);
  EXPECT_EQ(5021u, UpdateVersion(fresh));
  EXPECT_EQ(1700000000u, CustomId(fresh));
  // Both handles are in the new object's list, none in the old one's.
  int listed = 0;
  // Each entry holding one of the two handles adds 1. Entries with other handles are allowed, so
  // the sum is compared and not the length of the list.
  for (auto* e = fresh->m_handleList; e != nullptr; e = e->m_next) listed += e->m_handle == a || e->m_handle == b;
  EXPECT_EQ(2, listed);
  // Entries may remain in the old list, but without a handle.
  for (auto* e = old->m_handleList; e != nullptr; e = e->m_next) EXPECT_EQ(nullptr, e->m_handle);
  KxDatabaseDestroy(old);
  Forget(old);
  // Read once more after the old object is gone, to show that the handle no longer depends on it.
  EXPECT_EQ(7002u, VersionThroughHandle(a));
}

TEST_F(DatabaseTest, UpdatesInstallAndFailedOnesKeepTheCurrentOne) {
  WriteMasterDb("master.db");
  WriteUpdate7("u1.rtu", 5021);
  WriteUpdate7("u2.rtu", 5022);
  WriteUpdate7("foreign.rtu", 5023);
  // Only the first four bytes are replaced, so the magic number alone makes this file
  // unacceptable.
  kxurldbtest::WriteBytes("foreign.rtu", "\x12\x34\x56\x78" + kxurldbtest::ReadBytes("foreign.rtu").substr(4));
  WriteUpdate7("spoilt.rtu", 5024);
  kxurldbtest::SpoilByte("spoilt.rtu", 30);
  // Needed for spoilt.rtu, whose damage is expected to be reported as a checksum error.
  KxCategorizationEngineSetCRC32Validation(1);
  KxDatabase* d = Make("master.db");
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, d));
  ASSERT_EQ(0, KxDatabaseUseRTU(d, "u1.rtu"));
  EXPECT_EQ(5021u, UpdateVersion(d));
  // The master handle must follow the installation and point to the same update as the shared
  // data.
  EXPECT_EQ(d->m_shared->m_currentRTU, d->m_masterHandle->m_handle->m_rtu);
  ASSERT_EQ(0, KxDatabaseUseRTU(d, "u2.rtu"));
  EXPECT_EQ(5022u, UpdateVersion(d));
  struct {
    const char* path;
    int rc;
  } failures[] = {{"foreign.rtu", KX_ERROR_DB_MAGIC_NUMBER}, {"spoilt.rtu", KX_ERROR_CRC},
                  {"missing.rtu", KX_ERROR_FILE}, {nullptr, KX_ERROR_RTU_INIT}};
  // After every failure the update 5022 is still in use, the pending place is empty and the state
  // is back to loaded, so the next installation starts from a clean object.
  for (const auto& f : failures) {
    EXPECT_EQ(f.rc, KxDatabaseUseRTU(d, f.path)) << (f.path ? f.path : "null");
    EXPECT_EQ(5022u, UpdateVersion(d));
    EXPECT_EQ(nullptr, d->m_shared->m_newRTU);
    EXPECT_EQ(KX_DATABASE_STATE_LOADED, d->m_state);
  }
}

// Lookups hold the master lock for reading: an installation never frees an
// update while one of them reads it.
TEST_F(DatabaseTest, ReadersUnderTheMasterLockSeeWholeUpdates) {
  KxDatabase* d = LoadedWithUpdate();
  ASSERT_NE(nullptr, d);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // The lock covers both reads, because the update they go through may be replaced and freed
        // as soon as it is released.
        KxDatabaseLockRead(d);
        uint32_t version = UpdateVersion(d);
        if (version != 5021 && version != 5022) ++bad;
        if (d->m_shared->m_currentRTU->m_regex->m_numberOfCategories != 2) ++bad;
        KxDatabaseUnlockRead(d);
        // Sleeps outside the lock, which gives the installing thread room to take it for writing.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  // Starts with u2.rtu because u1.rtu is already installed, so each of the 20 rounds really
  // changes the version.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(0, KxDatabaseUseRTU(d, i % 2 ? "u1.rtu" : "u2.rtu"));
  // Set before the joins, since the readers loop until they see it.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(0, bad.load());
}

// The engine's page-cache getters read the current update under the
// engine mutex and the master lock: an installation never replaces it while
// they read (ThreadSanitizer saw the race before).
TEST_F(DatabaseTest, BufferManagerGettersReadUnderTheLocks) {
  KxDatabase* d = LoadedWithUpdate();
  ASSERT_NE(nullptr, d);
  ASSERT_EQ(d, KxCategorizationEngineGetCurrentDatabase());
  // Checked before the threads start: each getter answers the page cache of the current database
  // or update itself.
  EXPECT_EQ(d->m_shared->m_data.m_dbBufferManager, KxCategorizationEngineGetDatabaseBufferManager());
  EXPECT_EQ(d->m_shared->m_data.m_hostIndexBufferManager, KxCategorizationEngineGetDatabaseHostIndexBufferManager());
  EXPECT_EQ(d->m_shared->m_currentRTU->m_data.m_dbBufferManager, KxCategorizationEngineGetRTUBufferManager());
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Adds 1 for a null answer. No lock is taken here because the getters take the locks
        // themselves.
        missing += KxCategorizationEngineGetRTUBufferManager() == nullptr;
        missing += KxCategorizationEngineGetRTUHostIndexBufferManager() == nullptr;
      }
    });
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(0, KxDatabaseUseRTU(d, i % 2 ? "u1.rtu" : "u2.rtu"));
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(0, missing.load());
}

// Without a master handle nothing can be installed: the call says so, the
// current update stays and the pending one goes (ASan shows nothing leaks).
TEST_F(DatabaseTest, UpdateWithoutAMasterHandleIsReportedAndDropped) {
  KxDatabase* d = LoadedWithUpdate();
  ASSERT_NE(nullptr, d);
  // The master handle's creation fails: its first allocation is refused.
  KxDatabaseHandleDestroy(d->m_masterHandle);
  d->m_masterHandle = nullptr;
  KxRTU* probe = KxRTUInit("u2.rtu");
  ASSERT_NE(nullptr, probe);
  ASSERT_EQ(0, KxRTULoad(probe));  // the update's indexes exist from here on
  KxRTUDestroy(probe);
  // A starting value that is neither success nor the awaited code, so the loop is entered.
  int rc = -2;
  // Refuses the first allocation of the call, then the second, and so on, until the one that hits
  // the creation of the master handle. Earlier refusals fail with other codes, and each must leave
  // 5021 installed and nothing pending.
  for (long n = 1; n < 400 && rc != KX_ERROR_DB_HANDLE_MASTER; ++n) {
    KxTestFailNthAllocation(n);
    rc = KxDatabaseUseRTU(d, "u2.rtu");
    // Switched off before the checks, so that their own allocations succeed.
    KxTestFailNthAllocation(0);
    EXPECT_EQ(nullptr, d->m_shared->m_newRTU);
    EXPECT_EQ(5021u, UpdateVersion(d)) << n;
    ASSERT_TRUE(rc != 0) << "the installation went through at " << n;
    // A round can fail after the handle was created; it is destroyed so that the next round again
    // begins without one.
    if (d->m_masterHandle != nullptr) KxDatabaseHandleDestroy(d->m_masterHandle);
    d->m_masterHandle = nullptr;
  }
  EXPECT_EQ(KX_ERROR_DB_HANDLE_MASTER, rc);
  EXPECT_TRUE(TraceCapture::Contains("KxDatabaseLoadRTU: Failed to retrieve master DB handle"));
}

TEST_F(DatabaseTest, CustomDatabasesInstallFailAndGo) {
  WriteMasterDb("master.db");
  WriteCustomDb("c1.db", 1700000001);
  WriteCustomDb("c2.db", 1700000002);
  kxurldbtest::WriteBytes("bad.db", "not a custom database");
  KxDatabase* d = Make("master.db");
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, d));
  ASSERT_EQ(0, KxDatabaseUseCustomDb(d, "c1.db"));
  EXPECT_EQ(1700000001u, CustomId(d));
  ASSERT_EQ(0, KxDatabaseUseCustomDb(d, "c2.db"));
  EXPECT_EQ(1700000002u, CustomId(d));
  // The damaged file only has to fail with some code; the database c2.db must stay installed and
  // nothing pending.
  EXPECT_NE(0, KxDatabaseUseCustomDb(d, "bad.db"));
  EXPECT_EQ(1700000002u, CustomId(d));
  EXPECT_EQ(nullptr, d->m_shared->m_newCDB);
  // A null path removes the current custom database and counts as success.
  ASSERT_EQ(0, KxDatabaseUseCustomDb(d, nullptr));
  EXPECT_EQ(nullptr, d->m_shared->m_currentCDB);
  EXPECT_EQ(KX_DATABASE_STATE_LOADED, d->m_state);
}

// ---- the object and its handles ----

TEST_F(DatabaseTest, InitFailsWholeAtEveryStep) {
  EXPECT_EQ(nullptr, KxDatabaseInit(nullptr, nullptr));
  WriteMasterDb("master.db");
  WriteUpdate7("u.rtu", 5021);
  // Every refused allocation either fails the whole call or is one the
  // object can do without (statistics counters).
  int failed = 0;
  // The bound of 50 successes in a row marks the point where n lies beyond the allocations of the
  // call. A failure sets the count back to 0, so a few refusals the object can do without do not
  // end the loop early.
  for (long n = 1, successes = 0; n < 300 && successes < 50; ++n) {
    KxTestFailNthAllocation(n);
    KxDatabase* d = KxDatabaseInit("master.db", "u.rtu");
    KxTestFailNthAllocation(0);
    if (d == nullptr) {
      ++failed;
      successes = 0;
      continue;
    }
    ++successes;
    // An object that came back without its pending update would be a hidden failure.
    EXPECT_NE(nullptr, d->m_shared->m_newRTU) << n;
    KxDatabaseDestroy(d);
  }
  // Guards against a loop that passes because no allocation was ever refused.
  EXPECT_GT(failed, 10);
  EXPECT_TRUE(TraceCapture::Contains("KxDatabaseInit: Failed to initialize RTU"));
}

TEST_F(DatabaseTest, HandleListAndMasterHandle) {
  WriteMasterDb("master.db");
  KxDatabase* d = Make("master.db");
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, d));
  KxDatabaseHandle* master = KxDatabaseGetMasterHandle(d);
  ASSERT_NE(nullptr, master);
  EXPECT_EQ(master, KxDatabaseGetMasterHandle(d));
  KxDatabaseHandle* a = Handle(d);
  KxDatabaseHandle* b = Handle(d);
  // New handles go to the front of the list, so it now reads b, then a.
  ASSERT_EQ(b, d->m_handleList->m_handle);
  EXPECT_EQ(KX_DBH_VALID, b->m_handle->m_isValid);
  KxDatabaseHandle stranger{};
  // Removing a handle that is not in the list must leave both entries as they are.
  KxDatabaseRemoveHandle(d, &stranger);
  ASSERT_EQ(b, d->m_handleList->m_handle);
  ASSERT_EQ(a, d->m_handleList->m_next->m_handle);
  // Removes the head: a must become the first entry and lose its link back to the removed one.
  KxDatabaseRemoveHandle(d, b);
  ASSERT_NE(nullptr, d->m_handleList);
  EXPECT_EQ(a, d->m_handleList->m_handle);
  EXPECT_EQ(nullptr, d->m_handleList->m_previous);
  EXPECT_EQ(nullptr, d->m_handleList->m_next);
  KxDatabaseAddHandle(d, b);  // given back for the fixture's clean-up
}

TEST_F(DatabaseTest, HandleRegexIsTheDatabasesListOrOneCopy) {
  for (uint8_t duplicate : {0, 1}) {
    // The duplicate setting is an initialisation parameter, so each round needs a fresh library.
    // For the same reason the objects are not given to the fixture but destroyed at the end of the
    // round.
    kxurldbtest::ResetLibrary();
    KxCategorizationEngineInitParams p = kxurldbtest::DefaultParams();
    p.m_duplicateRegex = duplicate;
    ASSERT_EQ(0, KxCategorizationEngineInit(&p));
    WriteMasterDb("master.db");
    KxDatabase* d = KxDatabaseInit("master.db", nullptr);
    ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, d));
    KxDatabaseHandle* h = KxDatabaseHandleInit(d);
    KxRegExList* first = KxDatabaseHandleGetRegex(h);
    ASSERT_NE(nullptr, first);
    // A second call must answer the same list, so a duplicate is made once per handle and kept.
    EXPECT_EQ(first, KxDatabaseHandleGetRegex(h));
    // With the setting 0 the handle shares the database's own list; with 1 the address must
    // differ.
    EXPECT_EQ(duplicate == 0, first == &d->m_shared->m_data.m_regex);
    EXPECT_EQ(2, first->m_numberOfCategories);
    KxDatabaseHandleDestroy(h);
    KxDatabaseDestroy(d);
  }
}

}  // namespace
