// The database object in the shared memory modes: a writer (or sole shared
// process) builds databases and lookup handles in a shared block, readers
// adopt them. One test forks a reader process; the others run in one process.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "KxCESharedMemory.h"
#include "KxCategorizationEngine.h"
#include "KxDatabase.h"
#include "KxDatabaseHandle.h"
#include "KxDatabaseLoad.h"
#include "KxRTU.h"
#include "KxTestEngine.h"
#include "KxTestLookupDb.h"
#include "KxTestMasterDb.h"

namespace {

using kxurldbtest::TraceCapture;

const uint64_t kBlockSize = 8589934592ull;
// Free in the address layout of the plain and the AddressSanitizer builds.
void* const kBase = reinterpret_cast<void*>(0x3f0000000000ull);

KxCategorizationEngine* Engine() {
  return reinterpret_cast<KxCategorizationEngine*>(reinterpret_cast<char*>(g_sharedMode) -
                                                   offsetof(KxCategorizationEngine, m_shared));
}

KxDatabaseHandleShared** Slots(KxCESharedMemoryCB* cb) { return static_cast<KxDatabaseHandleShared**>(cb->m_data); }

class SharedDatabaseTest : public kxurldbtest::EngineTest {
 protected:
  void TearDown() override {
    kxurldbtest::ResetLibrary();
    KxCESharedMemoryHandleDestroy(m_block);
    kxurldbtest::EngineTest::TearDown();
  }
  // Maps the block (a sparse file at kBase when `file`, else anonymous
  // memory) and puts the engine in `mode`; false when the block cannot be had.
  bool Environment(KxMemoryEnvironmentMode mode, bool file = false, uint32_t handles = 3) {
    if (m_block == nullptr) {
      m_block = file ? KxCESharedMemoryHandleInit("block.map", kBlockSize, 1, kBase)
                     : KxCESharedMemoryHandleInit("anon", kBlockSize, 2, nullptr);
      if (m_block == nullptr) return false;
    }
    KxCategorizationEngineMemoryEnvironmentParams env{};
    env.m_mode = mode;
    env.m_data = m_block->m_buffer;
    env.m_dataSize = kBlockSize;
    env.m_numberOfHandles = handles;
    return KxCategorizationEngineSetMemoryEnvironment(&env) == 0;
  }
  KxCESharedMemoryHandle* m_block = nullptr;
};

TEST_F(SharedDatabaseTest, FirstHandleIsTheMasterAndDestroyLeavesTheObject) {
  ASSERT_TRUE(Environment(KX_MEM_SHARED));
  kxurldbtest::WriteMasterDb("master.db");
  KxDatabase* d = KxDatabaseInit("master.db", nullptr);
  ASSERT_NE(nullptr, d);
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, d));
  KxDatabaseHandle* master = d->m_masterHandle;
  ASSERT_NE(nullptr, master);
  EXPECT_EQ(0u, master->m_sharedIndex);
  EXPECT_EQ(KX_DBH_VALID_MASTER_SHARED, master->m_handle->m_isValid);
  KxDatabaseHandle* second = KxDatabaseHandleInit(d);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(1u, second->m_sharedIndex);
  EXPECT_EQ(KX_DBH_VALID_SHARED, second->m_handle->m_isValid);
  EXPECT_EQ(d, KxDatabaseHandleGetDatabase(second));

  KxDatabaseShared* shared = d->m_shared;
  KxDatabaseDestroy(d);
  EXPECT_EQ(shared, d->m_shared);
  EXPECT_EQ(7001u, d->m_shared->m_data.m_version);
  EXPECT_EQ(KX_DATABASE_STATE_LOADED, d->m_state);
  KxDatabaseHandleDestroy(second);
  KxDatabaseDestroyReal(d);
}

TEST_F(SharedDatabaseTest, ReaderBindsOnlyToFilledSlotsAndResetsByGeneration) {
  ASSERT_TRUE(Environment(KX_MEM_WRITER));
  kxurldbtest::WriteMasterDb("master.db");
  KxDatabase* d = KxDatabaseInit("master.db", nullptr);
  ASSERT_NE(nullptr, d);
  // Seen from a reader before the writer made any handle: no slot is filled.
  g_sharedMode->m_mode = KX_MEM_READER;
  EXPECT_EQ(nullptr, KxDatabaseHandleInitEx(d, 0, nullptr));
  EXPECT_TRUE(TraceCapture::Contains("KxDatabaseHandleInit: Got NULL for should be allocated shared handle data."));
  g_sharedMode->m_mode = KX_MEM_WRITER;
  g_sharedMode->m_numberOfHandles = 0;

  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, d));
  KxDatabaseHandle* master = d->m_masterHandle;
  ASSERT_NE(nullptr, master);
  // A reader's view of the set the writer just published.
  g_sharedMode->m_mode = KX_MEM_READER;
  struct {
    uint64_t generation;
    bool outdated;
  } cases[] = {{9, true}, {8, false}};
  for (const auto& c : cases) {
    TraceCapture::Take();
    master->m_version = 5;
    g_sharedMode->m_handlesVersion = c.generation;
    EXPECT_EQ(master, KxDatabaseHandleReset(master, d));
    EXPECT_EQ(c.outdated, TraceCapture::Contains("is outdated. Writer loads data too fast.")) << c.generation;
    EXPECT_EQ(c.generation, master->m_version);
    EXPECT_EQ(Slots(KxCESharedMemoryGetCurrentHandlesControlBlock())[0], master->m_handle);
  }
  g_sharedMode->m_mode = KX_MEM_WRITER;
  KxDatabaseDestroyReal(d);
}

TEST_F(SharedDatabaseTest, ReaderKeepsTwentyOldGenerations) {
  ASSERT_TRUE(Environment(KX_MEM_WRITER));
  kxurldbtest::WriteMasterDb("master.db");
  KxDatabase* writer = KxDatabaseInit("master.db", nullptr);
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, writer));
  KxDatabaseDestroyReal(writer);
  KxCategorizationEngineDestroy();

  KxCategorizationEngineInitParams p = kxurldbtest::DefaultParams();
  ASSERT_EQ(0, KxCategorizationEngineInit(&p));
  ASSERT_TRUE(Environment(KX_MEM_READER));
  // The writer has no update: a reader naming one is refused.
  EXPECT_EQ(nullptr, KxDatabaseInit("master.db", "update.rtu"));
  EXPECT_TRUE(TraceCapture::Contains("KxDatabaseInit: RTU mismatch in READER shared mode."));
  g_sharedMode->m_currentDBNdx = 0;
  EXPECT_EQ(nullptr, KxDatabaseInit("other.db", nullptr));
  std::vector<KxDatabase*> made;
  for (int i = 0; i < 25; ++i) {
    g_sharedMode->m_currentDBNdx = 0;
    KxDatabase* d = KxDatabaseInit("master.db", nullptr);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(7001u, d->m_shared->m_data.m_version);
    KxCategorizationEngineSetCurrentDatabase(d);
    made.push_back(d);
  }
  KxCEDeque* old = Engine()->m_freeDbList;
  EXPECT_EQ(20u, KxCEDequeSize(old));
  for (int i = 4; i < 24; ++i) EXPECT_NE(nullptr, KxCEDequeExists(old, made[i])) << i;
  EXPECT_EQ(made[24], KxCategorizationEngineGetCurrentDatabase());
  KxDatabaseDestroy(made[24]);  // nothing in the shared modes
  KxDatabaseDestroyReal(made[24]);
}

// What the forked reader found, as "name=value" lines.
std::map<std::string, std::string> RunReader(const std::string& path, const std::string& update) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::ostringstream out;
    kxurldbtest::ResetLibrary();
    munmap(kBase, kBlockSize);  // the writer's mapping came along with the fork
    KxCategorizationEngineInitParams p = kxurldbtest::DefaultParams();
    KxCESharedMemoryHandle* block = nullptr;
    KxCategorizationEngineMemoryEnvironmentParams env{};
    if (KxCategorizationEngineInit(&p) == 0 &&
        (block = KxCESharedMemoryHandleInit("block.map", kBlockSize, 0, kBase)) != nullptr) {
      env.m_mode = KX_MEM_READER;
      env.m_data = block->m_buffer;
      env.m_dataSize = kBlockSize;
      env.m_numberOfHandles = 3;
      out << "environment=" << KxCategorizationEngineSetMemoryEnvironment(&env) << "\n";
      out << "withoutUpdate=" << (KxDatabaseInit(path.c_str(), nullptr) != nullptr) << "\n";
      g_sharedMode->m_currentDBNdx = 0;
      KxDatabase* d = KxDatabaseInit(path.c_str(), update.c_str());
      if (d != nullptr) {
        out << "shared=" << static_cast<void*>(d->m_shared) << "\n";
        out << "version=" << d->m_shared->m_data.m_version << "\n";
        out << "checksum=" << d->m_shared->m_data.m_checksum << "\n";
        out << "switch=" << KxDatabaseLoadAndSwitchDatabase(nullptr, d) << "\n";
        out << "state=" << d->m_state << "\n";
        if (d->m_masterHandle != nullptr) out << "slot0=" << static_cast<void*>(d->m_masterHandle->m_handle) << "\n";
        for (int i = 1; i < 5; ++i) {
          KxDatabaseHandle* h = KxDatabaseHandleInit(d);
          out << "slot" << i << "=" << (h != nullptr ? static_cast<void*>(h->m_handle) : nullptr) << "\n";
        }
        out << "sameUpdate=" << KxDatabaseUseRTU(d, update.c_str()) << "\n";
        out << "otherUpdate=" << KxDatabaseUseRTU(d, "other.rtu") << "\n";
      }
    }
    const std::string text = out.str();
    ssize_t written = write(fds[1], text.data(), text.size());
    _exit(written == ssize_t(text.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::map<std::string, std::string> found;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) found[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return found;
}

std::string Text(const void* p) {
  std::ostringstream s;
  s << p;
  return s.str();
}

TEST_F(SharedDatabaseTest, ForkedReaderAdoptsTheWritersDatabaseAndHandles) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the fixed base lies outside ThreadSanitizer's application memory";
#endif
  if (!Environment(KX_MEM_WRITER, true)) GTEST_SKIP() << "no 8 GiB block at the fixed base";
  kxurldbtest::WriteMasterDb("master.db");
  kxurldbtest::WriteUpdate7("update.rtu", 5021);
  KxDatabase* d = KxDatabaseInit("master.db", nullptr);
  ASSERT_NE(nullptr, d);
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, d));
  ASSERT_EQ(0, KxDatabaseUseRTU(d, "update.rtu"));
  uint32_t version = 0;
  KxRTUGetVersionInfo(d->m_shared->m_currentRTU, &version, nullptr);
  EXPECT_EQ(5021u, version);
  // The set readers bind to: the one the writer published last.
  KxCESharedMemory* block = KxCESharedMemoryGet();
  KxDatabaseHandleShared** slots = Slots(&block->m_handles[(block->m_version + 3) % 4]);

  std::map<std::string, std::string> reader = RunReader("master.db", "update.rtu");
  EXPECT_EQ("0", reader["environment"]);
  EXPECT_EQ("0", reader["withoutUpdate"]);
  EXPECT_EQ(Text(d->m_shared), reader["shared"]);
  EXPECT_EQ(std::to_string(d->m_shared->m_data.m_version), reader["version"]);
  EXPECT_EQ(std::to_string(d->m_shared->m_data.m_checksum), reader["checksum"]);
  EXPECT_EQ("0", reader["switch"]);
  EXPECT_EQ("4", reader["state"]);
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(nullptr, slots[i]) << i;
    EXPECT_EQ(Text(slots[i]), reader["slot" + std::to_string(i)]) << i;
  }
  EXPECT_EQ(Text(nullptr), reader["slot4"]);  // the writer made four
  EXPECT_EQ("0", reader["sameUpdate"]);
  EXPECT_EQ(std::to_string(KX_ERROR_INVALID_PARAMETER), reader["otherUpdate"]);
  KxDatabaseDestroyReal(d);
}


// A database with a site of category `category` and the category list the
// uncategorised answer needs. Index files are named by version: each
// database gets its own.
void SharedReaderMasterDb(const std::string& path, const std::string& host, uint16_t category,
                          uint32_t version = 7001) {
  kxurldbtest::MasterDbSpec spec;
  spec.version = version;
  spec.categories = false;
  spec.host = "unused.example";
  kxdbgen::KxMasterDbBuilder b = kxurldbtest::MasterDb(spec);
  b.AddSite(kxurldbtest::SiteOf({host}, {category}));
  kxurldbtest::AddCategoryList(b);
  b.Write(path, false);
}

// Readers see only pages the writer preloaded into the shared caches.
KxCategorizationEngineInitParams SharedReaderParams() {
  KxCategorizationEngineInitParams p = kxurldbtest::DefaultParams();
  p.m_DBPreloadType = KX_CE_PRELOAD_TYPE_NORMAL;
  p.m_IndexPreloadType = KX_CE_PRELOAD_TYPE_NORMAL;
  return p;
}

// A line-oriented pipe between the test and its forked reader.
struct SharedReaderPipe {
  int toParent[2] = {-1, -1};
  int toChild[2] = {-1, -1};
  bool Open() { return pipe(toParent) == 0 && pipe(toChild) == 0; }
  void CloseAll() {
    for (int* fds : {toParent, toChild})
      for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) close(fds[i]), fds[i] = -1;
  }
};

// The categories and reasons of one lookup through `h` with the update
// stage on, as "c/r c/r".
std::string SharedReaderLookup(KxDatabaseHandle* h, std::string host) {
  std::string full = "http://" + host + "/", path;
  KxUrl6_ url{};
  url.ipAddress.ipSize = 1;
  url.protocol = 2;
  url.pHostname = host.data();
  url.hostnameLen = uint32_t(host.size());
  url.pFilename = path.data();
  url.pFullUrl = full.data();
  url.fullurlLen = uint32_t(full.size());
  KxCategoryEx_t cats[8];
  KxSafeSearchItem_t ss[1];
  uint32_t status = 0;
  int32_t n = 0, nss = 0, begin = 0, length = 0;
  int rc = KxDatabaseLookup6WithOptions(h, &url, KX_LKUP_CTRL_ENABLE_RTU, &status, cats, 8, &n, ss, 1, &nss, &length,
                                        &begin);
  if (rc != 0) return "error " + std::to_string(rc);
  std::string out;
  for (int32_t i = 0; i < n; ++i)
    out += (i ? " " : "") + std::to_string(cats[i].category) + "/" + std::to_string(cats[i].reason);
  return out;
}

// The forked reader: binds to the writer's database (the anonymous block
// came along with the fork), looks up, waits for the writer's installation,
// looks up again through the same handle.
[[noreturn]] void SharedReaderChild(KxCESharedMemoryHandle* block, SharedReaderPipe& io) {
  close(io.toParent[0]);
  close(io.toChild[1]);
  std::ostringstream out;
  kxurldbtest::ResetLibrary();
  KxCategorizationEngineInitParams p = SharedReaderParams();
  KxCategorizationEngineMemoryEnvironmentParams env{};
  env.m_mode = KX_MEM_READER;
  env.m_data = block->m_buffer;
  env.m_dataSize = kBlockSize;
  env.m_numberOfHandles = 3;
  KxDatabase* d = nullptr;
  KxDatabaseHandle* h = nullptr;
  if (KxCategorizationEngineInit(&p) == 0 && KxCategorizationEngineSetMemoryEnvironment(&env) == 0 &&
      (d = KxDatabaseInit("master.db", nullptr)) != nullptr && KxDatabaseLoadAndSwitchDatabase(nullptr, d) == 0)
    h = KxDatabaseHandleInit(d);
  out << "bound=" << (h != nullptr) << "\n";
  if (h != nullptr) {
    out << "before.main=" << SharedReaderLookup(h, "www.example.com") << "\n";
    out << "before.update=" << SharedReaderLookup(h, "update5021.example") << "\n";
    out << "before.slot=" << static_cast<void*>(h->m_handle) << "\n";
  }
  out << "phase=1\n";
  std::string text = out.str();
  bool ok = write(io.toParent[1], text.data(), text.size()) == ssize_t(text.size());
  char go = 0;
  if (read(io.toChild[0], &go, 1) == 1 && go == 'g' && h != nullptr) {
    out.str("");
    out << "after.update=" << SharedReaderLookup(h, "update5021.example") << "\n";
    out << "after.main=" << SharedReaderLookup(h, "www.example.com") << "\n";
    out << "after.slot=" << static_cast<void*>(h->m_handle) << "\n";
    // The master handle's slot is the one the writer keeps files in.
    out << "after.master=" << SharedReaderLookup(d->m_masterHandle, "update5021.example") << "\n";
    out << "phase=2\n";
    text = out.str();
    ok = ok && write(io.toParent[1], text.data(), text.size()) == ssize_t(text.size());
  }
  // The writer switched to another database; the reader follows it, and
  // its old handle moves over at its next lookup.
  KxDatabase* second = nullptr;
  if (read(io.toChild[0], &go, 1) == 1 && go == 's' && h != nullptr &&
      (second = KxDatabaseInit("second.db", "update.rtu")) != nullptr) {
    out.str("");
    out << "follow=" << KxDatabaseLoadAndSwitchDatabase(d, second) << "\n";
    out << "switched.main=" << SharedReaderLookup(h, "second.example") << "\n";
    out << "switched.update=" << SharedReaderLookup(h, "update5021.example") << "\n";
    out << "switched.database=" << (h->m_database == second) << "\n";
    text = out.str();
    ok = ok && write(io.toParent[1], text.data(), text.size()) == ssize_t(text.size());
  }
  _exit(ok ? 0 : 1);
}

// Reads "name=value" lines until `last` is seen or the pipe ends.
void SharedReaderRead(int fd, std::map<std::string, std::string>& found, const std::string& last) {
  std::string pending;
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c != '\n') {
      pending += c;
      continue;
    }
    size_t eq = pending.find('=');
    if (eq != std::string::npos) found[pending.substr(0, eq)] = pending.substr(eq + 1);
    if (pending == last) return;
    pending.clear();
  }
}

// A forked reader answers from the writer's database; once the writer has
// installed an update and published new handles, the reader's next lookup
// rebinds its handle to the new slot and answers with the update, through
// its own slot and through the master handle's. The writer then switches
// and destroys with no pointer of the reader's in its slots.
TEST_F(SharedDatabaseTest, ForkedReaderRebindsToTheWritersUpdateAndDatabase) {
  KxCategorizationEngineDestroy();
  KxCategorizationEngineInitParams p = SharedReaderParams();
  ASSERT_EQ(0, KxCategorizationEngineInit(&p));
  if (!Environment(KX_MEM_WRITER)) GTEST_SKIP() << "no 8 GiB block";
  SharedReaderMasterDb("master.db", "www.example.com", 3);
  kxurldbtest::WriteUpdate7("update.rtu", 5021);
  KxDatabase* d = KxDatabaseInit("master.db", nullptr);
  ASSERT_NE(nullptr, d);
  ASSERT_EQ(0, KxDatabaseLoadAndSwitchDatabase(nullptr, d));
  SharedReaderPipe io;
  ASSERT_TRUE(io.Open());
  pid_t pid = fork();
  if (pid == 0) SharedReaderChild(m_block, io);
  close(io.toParent[1]), io.toParent[1] = -1;
  close(io.toChild[0]), io.toChild[0] = -1;
  std::map<std::string, std::string> reader;
  SharedReaderRead(io.toParent[0], reader, "phase=1");
  EXPECT_EQ(0, KxDatabaseUseRTU(d, "update.rtu"));
  KxCESharedMemory* block = KxCESharedMemoryGet();
  KxDatabaseHandleShared** slots = Slots(&block->m_handles[(block->m_version + 3) % 4]);
  KxDatabaseHandleShared* slot1 = slots[1];
  EXPECT_EQ(1, write(io.toChild[1], "g", 1));
  SharedReaderRead(io.toParent[0], reader, "phase=2");
  // The reader's lookups left nothing of its own in the shared slots: the
  // writer forgot the master slot's update blocks after preloading.
  EXPECT_EQ(nullptr, slots[0]->m_rtuFileCB);
  EXPECT_EQ(nullptr, slots[0]->m_rtuIndexFileCB);
  SharedReaderMasterDb("second.db", "second.example", 2, 7002);
  KxDatabase* second = KxDatabaseInit("second.db", nullptr);
  EXPECT_NE(nullptr, second);
  EXPECT_EQ(0, KxDatabaseLoadAndSwitchDatabase(d, second));
  EXPECT_EQ(1, write(io.toChild[1], "s", 1));
  close(io.toChild[1]), io.toChild[1] = -1;
  SharedReaderRead(io.toParent[0], reader, "");
  int status = -1;
  EXPECT_EQ(pid, waitpid(pid, &status, 0));
  io.CloseAll();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ("1", reader["bound"]);
  EXPECT_EQ("3/0", reader["before.main"]);
  EXPECT_EQ("153/0", reader["before.update"]);
  EXPECT_EQ("3/4", reader["after.update"]);
  EXPECT_EQ("3/0", reader["after.main"]);
  EXPECT_NE(reader["before.slot"], reader["after.slot"]);
  EXPECT_EQ(Text(slot1), reader["after.slot"]);
  EXPECT_EQ("3/4", reader["after.master"]);
  EXPECT_EQ("0", reader["follow"]);
  EXPECT_EQ("2/0", reader["switched.main"]);
  EXPECT_EQ("3/4", reader["switched.update"]);
  EXPECT_EQ("1", reader["switched.database"]);
  KxDatabaseDestroyReal(d);
  KxDatabaseDestroyReal(second);
}

}  // namespace
