/*
 * Exercises the path from a named library to a working datastore: loading, binding, the version
 * check, lazy creation through DatastoreWrapper and concurrent commits. Fake libraries stand for
 * each failure, and some export extra functions through which a test reads back what the library
 * saw. The last test runs the SQLite adapter against a database file in a temporary working
 * directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "Application.h"
#include "BagKeys.h"
#include "BasicException.h"
#include "ClearPassword.h"
#include "DatastorePlugIn.h"
#include "DatastoreWrapper.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "SqlDatastore.h"
#include "TempCwd.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

using namespace PolicyDB;

// Turns a SysException into the name of the call that failed, so a test can compare it with text
// such as "dlsym(CreateDatastore)". An empty result means nothing was thrown; exceptions of other
// types pass through and fail the test.
std::string CallOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const SysException& e) {
    return e.GetCall();
  }
  return "";
}

class DatastorePlugInTest : public ::testing::Test {
 protected:
  void SetUp() override { kxtest::ResetPlatform(); }
};

TEST_F(DatastorePlugInTest, AdapterNamedByTheConfigurationLoadsFromTheProgramDirectory) {
  // Bare names resolve from the program's directory, not a library path.
  ASSERT_EQ(nullptr, std::getenv("LD_LIBRARY_PATH"));
  kxtest::TempCwd dir;
  // The configuration gives the bare name FakeAdapter; the file name checked below shows it became
  // libFakeAdapter.so.
  kxtest::WriteFile("Arbiter.cfg", "[database]\nadapter = FakeAdapter\n");
  mkdir("i18n", 0755);
  kxtest::WriteFile("i18n/ServiceMsgCat.xml", "<catalog/>");
  char name[] = "Arbiter";
  char* argv[] = {name, nullptr};
  Application app(1, argv);
  // The adapter and the real remote datastore plug-in beside the programs.
  EXPECT_EQ("", CallOf([&] { app.LoadLibraries(); }));
  ASSERT_NE(nullptr, app.GetAdapterLibrary());
  const std::string file = app.GetAdapterLibrary()->GetFileName();
  EXPECT_EQ("libFakeAdapter.so", file.substr(file.rfind('/') + 1));
  ASSERT_NE(nullptr, app.GetDatastorePlugInLibrary());
  const std::string plugIn = app.GetDatastorePlugInLibrary()->GetFileName();
  EXPECT_EQ("libDatastorePlugin.so", plugIn.substr(plugIn.rfind('/') + 1));
  // Its binding: both entry points and a version the broker accepts.
  EXPECT_EQ("", CallOf([&] { DatastorePlugIn bound(*app.GetDatastorePlugInLibrary()); }));
}

TEST_F(DatastorePlugInTest, MissingEntryPoints) {
  EXPECT_EQ("dlsym(SetConnectionLimit)",
            CallOf([] { SetAdapterConnectionLimit(DynamicLibrary("libFakeNoLimit.so"), 50); }));
  EXPECT_EQ("dlsym(CreateDatastore)", CallOf([] { DatastorePlugIn(DynamicLibrary("libFakeNoCreate.so")); }));
  DynamicLibrary adapter("libFakeAdapter.so");
  // The limit goes in by one entry point and is read back by another, which shows that the value
  // reached the library.
  SetAdapterConnectionLimit(adapter, 50);
  EXPECT_EQ(50, adapter.GetFunction<int()>("FakeConnectionLimit")());
}

TEST_F(DatastorePlugInTest, IncompatibleAdapterIsRefusedWithTheVersionReport) {
  kxtest::LogCapture log("kstr.PolicyBroker.Service.DatastorePlugIn");
  DynamicLibrary old("libFakeOldAdapter.so");
  try {
    DatastorePlugIn plugIn(old);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("The Arbiter Service and Adapter versions are incompatible.\n", e.what());
  }
  // A refusal leaves one record, at error level: the constructor throws before it reaches its
  // debug report.
  ASSERT_EQ(1u, log.Records().size());
  const diag::LogRecord record = log.Records()[0];
  EXPECT_EQ(diag::LV_ERROR, record.level);
  // The report's lines continue the record on indented lines; the last line end goes.
  EXPECT_NE(std::string::npos, record.text.find("Arbiter Service Version:\n    ")) << record.text;
  EXPECT_NE(std::string::npos, record.text.find("libFakeOldAdapter.so Version:\n    ")) << record.text;
  // Unlike the exception's text above, this has no line end, because the logged record loses its
  // last one.
  const std::string tail = "The Arbiter Service and Adapter versions are incompatible.";
  EXPECT_EQ(tail, record.text.substr(record.text.size() - tail.size()));

  DatastorePlugIn fine{DynamicLibrary("libFakeAdapter.so")};
  EXPECT_FALSE(log.Has(diag::LV_ERROR, "libFakeAdapter.so"));
}

TEST_F(DatastorePlugInTest, ConcurrentFirstCallsCreateOneDatastore) {
  DynamicLibrary lib("libFakeAdapter.so");
  auto created = lib.GetFunction<int()>("FakeCreatedCount");
  // The count belongs to the library, so the test compares with its starting value rather than
  // assuming zero.
  const int before = created();
  DatastoreWrapper wrapper(DatastorePlugIn(lib), "localhost", 6432);
  // Each thread writes only its own slot and the slots are read after the joins, so the vector
  // needs no lock.
  std::vector<IDatastore*> seen(16);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while earlier threads may still be
  // running.
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = &wrapper.Datastore(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(before + 1, created());
  // Sixteen equal pointers collapse to one set element; a second datastore would make it two.
  EXPECT_EQ(1u, std::set<IDatastore*>(seen.begin(), seen.end()).size());
}

TEST_F(DatastorePlugInTest, FailedCreationIsRetried) {
  DynamicLibrary lib("libFakeFlakyCreate.so");
  // A const wrapper can still create its datastore, since the pointer and the mutex are mutable.
  const DatastoreWrapper wrapper(DatastorePlugIn(lib), "localhost", 6432);
  // The throw happens before the wrapper's pointer is assigned, so the next call finds it null and
  // creates again.
  EXPECT_THROW(wrapper.Datastore(), std::runtime_error);
  EXPECT_NO_THROW(wrapper.Datastore());
}

TEST_F(DatastorePlugInTest, SqliteAdapterServesConcurrentCommits) {
  kxtest::TempCwd dir;
  DynamicLibrary lib("libDbSqlite.so");
  const Common::ComponentVersion* version = lib.GetFunction<const Common::ComponentVersion*()>("GetComponentVersion")();
  const auto* spec = version->FindSpec("Adapter", Common::ComponentVersion::Exposed);
  ASSERT_NE(nullptr, spec);
  EXPECT_EQ(5, spec->MinCompatible);
  EXPECT_EQ(5, spec->Current);

  DatastoreWrapper wrapper(DatastorePlugIn(lib), "policy.db", 6432);
  // Creation happens here, not in the wrapper's constructor, so the file can be looked for only
  // after this call.
  IDatastore& ds = wrapper.Datastore();
  struct stat st;
  ASSERT_EQ(0, stat("policy.db", &st));
  // The mask keeps the nine permission bits: the owner may read and write, group and others have
  // no access.
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // The set-up calls below are made on the concrete class, so the adapter's object has to be an
  // SqlDatastore.
  auto* admin = dynamic_cast<SqlDatastore*>(&ds);
  ASSERT_NE(nullptr, admin);
  admin->SetHashIterations(10);
  admin->AddUser("alice", MakePassword("a-pass"));
  PropertyBag props;
  const AuthToken root = ds.Logon("alice", MakePassword("a-pass"), props);
  const ObjectID owner = ds.GetRootObjectID(root);

  std::vector<ObjectID> views(8), ids(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread has its own logon, changelist and object; what they share is the datastore,
    // which the wrapper hands out without holding its lock.
    threads.emplace_back([&, i] {
      PropertyBag p;
      AuthToken tok = ds.Logon("alice", MakePassword("a-pass"), p);
      PropertyBag out;
      ds.AllocChangelist(tok, ds.GetCurrentViewID(tok), "t", out);
      const ObjectID cl = out.Get(BagKeys::kChangelistID).GetUnit();
      AddResult r;
      ds.CheckOutForAdd(tok, cl, owner, 54, 0, r);
      ObjectCreate c;
      c.m_Type = 54;
      // The new object must carry the ID and external ID that the checkout reserved for it in this
      // changelist.
      c.m_ID = r.NewID;
      c.m_Owner = owner;
      c.m_ExtID = r.ExtID;
      views[i] = ds.Checkin(tok, cl, {c}, {}, {});
      ids[i] = r.NewID;
    });
  }
  for (auto& t : threads) t.join();
  // Eight different view IDs mean that no two commits ended in the same view.
  EXPECT_EQ(8u, std::set<ObjectID>(views.begin(), views.end()).size());
  PropertyBagList all;
  ds.GetVersionedObjects(root, ds.GetCurrentViewID(root), 54, all);
  // Read at the view current after the joins, the eight objects show that no commit was lost.
  EXPECT_EQ(8u, all.size());
  for (ObjectID id : ids) EXPECT_NE(0u, id);
}

}  // namespace
}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
