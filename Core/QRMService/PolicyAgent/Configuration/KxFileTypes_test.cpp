/*
 * Tests the file-type table against views built from a seeded broker fixture. A test describes
 * roles, types and extensions on m_fx, calls View() to commit them and open a view, loads the
 * table and checks its lookups. Further tests make a reload fail and run lookups beside a thread
 * that keeps replacing the table. Most use a table of their own; the first uses the process-wide
 * instance.
 */
#include "KxFileTypes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "BrokerFixture.h"
#include "LogCapture.h"
#include "MakeKxWString.h"
#include "PolicyClientTestHooks.h"
#include "ResetPlatform.h"

using namespace kstr::PolicyBroker;
using kstr::diag::LV_WARN;

namespace {

// Registers a hook that empties the process-wide table, which EmptyBeforeTheFirstLoad needs to
// find empty.
kxtest::ResetHook s_reset("KxFileTypes", [] { KxFileTypes::Instance().Clear(); });

class FileTypesTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
  // Keeps an injected broker fault from reaching the next test.
  void TearDown() override { test::ClearFaults(); }
  // Commits the seed before opening the view, so roles and types must be described before this
  // call.
  IViewConstPtr View() {
    m_fx.CommitSeed();
    m_ws = m_fx.NewWorkspace();
    return IViewConstPtr(m_ws->CreateView(IWorkspace::LatestView));
  }
  kxtest::BrokerFixture m_fx;
  // Declared after m_fx, so the workspace pointer is released before the fixture is destroyed.
  IWorkspacePtr m_ws;
};

TEST_F(FileTypesTest, EmptyBeforeTheFirstLoad) {
  KxFileTypes& t = KxFileTypes::Instance();
  kxtest::LogCapture cap;
  // The explicit string and the cast below pick the overload. A missing extension gives -1 without
  // a warning, a missing number logs one.
  EXPECT_EQ(-1, t.GetFileTypeId(std::string("exe")));
  EXPECT_EQ(-1, t.GetFileTypeId(static_cast<std::int16_t>(5)));
  EXPECT_TRUE(cap.Has(LV_WARN, "Unknown file type id: 5"));
  EXPECT_EQ(KxWString(), t.GetFileType(0));
}

TEST_F(FileTypesTest, IdsByNumberExtensionsFoldedAndLastClaimWins) {
  m_fx.Root()
      .FileType(30, "Thirty")
      .FileType(10, "Ten")
      .FileType(20, "Twenty")
      .FileExtensions(30, {".EXE", kNullText})
      .FileExtensions(10, {"zip"})
      .FileExtensions(20, {"zip", "Ärj"})
      .SubRole("Sales");
  // Sales adds a new type and also gives tgz to type 10, which keeps the id 0 it got from the root
  // role.
  m_fx.Role("Sales").FileType(15, "Fifteen").FileExtensions(15, {"f15"}).FileExtensions(10, {"tgz"});
  KxFileTypes t;
  t.Load(View());
  EXPECT_EQ(0, t.GetFileTypeId(static_cast<std::int16_t>(10)));
  EXPECT_EQ(1, t.GetFileTypeId(static_cast<std::int16_t>(20)));
  EXPECT_EQ(2, t.GetFileTypeId(static_cast<std::int16_t>(30)));
  EXPECT_EQ(3, t.GetFileTypeId(static_cast<std::int16_t>(15)));
  EXPECT_EQ(L"Twenty", t.GetFileType(1));
  EXPECT_EQ(L"Fifteen", t.GetFileType(3));
  // Stored extensions are folded and lose their dot, but the lookup text is not touched, so "EXE"
  // and ".exe" miss. Types 10 and 20 both claim zip, and 20 is processed later, so the answer is
  // its id, 1.
  struct {
    const char* ext;
    int id;
  } cases[] = {{"exe", 2}, {"EXE", -1}, {".exe", -1}, {"", 2}, {"zip", 1}, {"ärj", 1}, {"tgz", 0}, {"f15", 3}};
  for (const auto& c : cases) EXPECT_EQ(c.id, t.GetFileTypeId(std::string(c.ext))) << c.ext;
  kxtest::LogCapture cap;
  EXPECT_EQ(-1, t.GetFileTypeId(static_cast<std::int16_t>(-1)));
  EXPECT_TRUE(cap.Has(LV_WARN, "Unknown file type id: -1"));
  // Four types have ids 0 to 3, so 4 is the first one out of range.
  EXPECT_EQ(KxWString(), t.GetFileType(4));
  EXPECT_TRUE(cap.Has(LV_WARN, "Unknown file type id: 4"));
}

// A failed reload leaves the previous table answering.
TEST_F(FileTypesTest, FailedReloadKeepsThePreviousTable) {
  m_fx.Root().FileType(10, "Ten").FileExtensions(10, {"zip"}).SubRole("Sales");
  KxFileTypes t;
  IViewConstPtr view = View();
  t.Load(view);
  // The fault strikes after the root role has been read, so a partly built table exists and has to
  // be dropped.
  m_fx.ThrowOnNext<OutOfSyncException>("GetAllObjects");
  EXPECT_THROW(t.Load(view), OutOfSyncException);
  EXPECT_EQ(0, t.GetFileTypeId(std::string("zip")));
  EXPECT_EQ(L"Ten", t.GetFileType(0));
  EXPECT_THROW(t.Load(IViewConstPtr()), kstr::InvalidState);
  EXPECT_EQ(0, t.GetFileTypeId(std::string("zip")));
}

// Lookups while the table is reloaded and emptied see one whole table.
TEST_F(FileTypesTest, LookupsRunBesideReloads) {
  m_fx.Root().FileType(10, "Ten").FileType(20, "Twenty").FileExtensions(10, {"zip"}).FileExtensions(20, {"arj"});
  KxFileTypes t;
  IViewConstPtr view = View();
  t.Load(view);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // The two lookups may fall on different tables, so 0 for zip with -1 for arj is valid and
        // each result is checked alone.
        const int zip = t.GetFileTypeId(std::string("zip"));
        const int arj = t.GetFileTypeId(std::string("arj"));
        // Each lookup sees a loaded table (0, 1) or an emptied one (-1).
        if (zip != 0 && zip != -1) ++mixed;
        if (arj != 1 && arj != -1) ++mixed;
      }
    });
  }
  std::thread writer([&] {
    for (int n = 0; !stop.load(); ++n) {
      // Even rounds empty the table and odd rounds load it, so readers meet both states.
      if (n % 2) {
        t.Load(view);
      } else {
        t.Clear();
      }
    }
  });
  for (std::thread& r : readers) r.join();
  // Set only after the readers have finished, so the table keeps changing for as long as they run.
  stop = true;
  writer.join();
  EXPECT_EQ(0, mixed.load());
}

}  // namespace
