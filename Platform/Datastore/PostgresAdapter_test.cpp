// libDbBridge.so over the test cluster: concurrency, values kept verbatim,
// lost connections and the server's absence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BagKeys.h"
#include "ClearPassword.h"
#include "DynamicLibrary.h"
#include "FakeClock.h"
#include "PostgresCluster.h"
#include "PostgresConnection.h"
#include "ServerException.h"
#include "SqlDatastore.h"

using namespace kstr::PolicyBroker::PolicyDB;
using kstr::Any;

namespace {

// Runs the adapter as a plug-in against one shared cluster: each test starts on a reset database
// with the library loaded and its connection limit at 4. Datastores are locals of the test bodies,
// so they are destroyed before m_lib.
class PostgresAdapterTest : public ::testing::Test {
 protected:
  typedef IDatastore* CreateFunction(const kstr::PolicyBroker::utf8_string&, std::uint16_t);

  void SetUp() override {
    m_cluster = kxtest::PostgresCluster::Shared();
    // Skipping here returns before m_lib is set, and the test body does not run; TearDown still
    // does.
    if (m_cluster == nullptr) GTEST_SKIP() << kxtest::PostgresCluster::Why();
    // The server must be running before the reset.
    m_cluster->Start();
    m_cluster->ResetDatabase();
    m_lib = std::make_unique<kstr::DynamicLibrary>(DBBRIDGE_PLUGIN);
    m_lib->GetFunction<void(int)>("SetConnectionLimit")(4);
  }
  void TearDown() override {
    // The cluster outlives the test, so a server that a test stopped, and then left down by
    // failing midway, is started again for the next one. The pointer is null after a skip.
    if (m_cluster) m_cluster->Start();
  }

  std::unique_ptr<IDatastore> Create() {
    return std::unique_ptr<IDatastore>(
        m_lib->GetFunction<CreateFunction>("CreateDatastore")(m_cluster->Host(), m_cluster->Port()));
  }
  // The store with user "u" and a logon of it.
  std::unique_ptr<IDatastore> CreateWithUser(AuthToken& token) {
    std::unique_ptr<IDatastore> ds = Create();
    auto* admin = dynamic_cast<SqlDatastore*>(ds.get());
    EXPECT_NE(nullptr, admin);
    // Set before AddUser, so that the low count already holds for the first password; it keeps the
    // logons of the threaded test cheap.
    admin->SetHashIterations(10);
    admin->AddUser("u", kstr::MakePassword("p"));
    PropertyBag props;
    token = ds->Logon("u", kstr::MakePassword("p"), props);
    return ds;
  }
  // Commits one object of type 52 named `name` on a new change list with
  // `description`; returns the change list (still allocated) and the id.
  static std::pair<ObjectID, ObjectID> CommitNamed(IDatastore& ds, const AuthToken& tok, const std::string& name,
                                                   const std::string& description) {
    PropertyBag out;
    ds.AllocChangelist(tok, ds.GetCurrentViewID(tok), description, out);
    const ObjectID cl = out.Get(BagKeys::kChangelistID).GetUnit();
    AddResult r;
    // The store picks both ids here, and the create record below has to carry the same ones.
    ds.CheckOutForAdd(tok, cl, 0, 52, 0, r);
    ObjectCreate c;
    c.m_Type = 52;
    c.m_ID = r.NewID;
    c.m_ExtID = r.ExtID;
    c.m_Props.Set("Name", Any::FromText(name));
    ds.Checkin(tok, cl, {c}, {}, {});
    return {cl, r.NewID};
  }
  // Asks the server itself, over a superuser session, so the count includes the adapter's sessions
  // whichever datastore opened them.
  int AdapterSessions() const {
    return std::stoi(m_cluster->Superuser(std::string("SELECT count(*) FROM pg_stat_activity WHERE application_name = '") +
                                          PostgresConnection::kApplicationName + "'"));
  }
  // Every message down the exception's causes, one a line.
  static std::string Messages(const kstr::BasicException& e) {
    std::string all;
    for (const kstr::BasicException* c = &e; c; c = c->GetCause()) all += c->GetMessage() + "\n";
    return all;
  }

  // Not owned: the shared instance.
  kxtest::PostgresCluster* m_cluster = nullptr;
  std::unique_ptr<kstr::DynamicLibrary> m_lib;
};

TEST_F(PostgresAdapterTest, SixteenCommittersLoseNoWriteOnTheLimitedConnections) {
  AuthToken root;
  std::unique_ptr<IDatastore> ds = CreateWithUser(root);
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  // Samples about every 5 ms, so the highest count seen can miss a brief peak but never overstates
  // it. This thread alone writes `most`, which makes the separate compare and store sufficient.
  std::thread watch([&] {
    while (!done) {
      const int n = AdapterSessions();
      if (n > most) most = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const int kThreads = 16, kEach = 4;
  // Sized before the threads start: each one appends to its own element, so no lock is needed.
  std::vector<std::vector<ObjectID>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      PropertyBag p;
      const AuthToken tok = ds->Logon("u", kstr::MakePassword("p"), p);
      for (int k = 0; k < kEach; ++k) {
        const auto [cl, id] = CommitNamed(*ds, tok, "t" + std::to_string(i) + "." + std::to_string(k), "t");
        ds->FreeChangelist(tok, cl);
        ids[i].push_back(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  watch.join();
  PropertyBagList all;
  ds->GetVersionedObjects(root, ds->GetCurrentViewID(root), 52, all);
  // 16 threads with 4 commits each give 64 distinct names, "t0.0" to "t15.3"; a lost write would
  // leave fewer.
  std::set<std::string> names;
  for (const PropertyBag& b : all) names.insert(b.Get("Name").GetText());
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kEach), names.size());
  // At least one session must have been seen, or the upper bound below would hold without proving
  // anything.
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), 4);
}

TEST_F(PostgresAdapterTest, QuotesInValuesAreStoredVerbatim) {
  AuthToken tok;
  std::unique_ptr<IDatastore> ds = CreateWithUser(tok);
  // The quote would end a literal if the text were pasted into SQL. It serves as user name, object
  // name and change list description.
  const std::string hostile = "x'); DROP TABLE objects;--";
  AuthToken other;
  {
    PropertyBag props;
    dynamic_cast<SqlDatastore*>(ds.get())->AddUser(hostile, kstr::MakePassword("q"));
    other = ds->Logon(hostile, kstr::MakePassword("q"), props);
  }
  const auto [cl, id] = CommitNamed(*ds, tok, hostile, hostile);
  CheckoutResult held;
  // The first user's change list takes the object, so the second user's request for it must be
  // refused.
  ds->Perform(tok, cl, {}, {{52, id}}, {}, held);
  ASSERT_TRUE(held.Success);
  PropertyBag out2;
  ds->AllocChangelist(other, ds->GetCurrentViewID(other), "second", out2);
  CheckoutResult refused;
  ds->Perform(other, out2.Get(BagKeys::kChangelistID).GetUnit(), {}, {{52, id}}, {}, refused);
  EXPECT_FALSE(refused.Success);
  // The holder logged on as "u", so this is not a user name: the text expected back is the one
  // given as description of the holding change list.
  EXPECT_EQ(hostile, refused.CheckedOutBy);
  PropertyBagList all;
  ds->GetVersionedObjects(tok, ds->GetCurrentViewID(tok), 52, all);
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ(hostile, all[0].Get("Name").GetText());
}

TEST_F(PostgresAdapterTest, LostConnectionFailsOneCallAndTheNextReconnects) {
  AuthToken tok;
  std::unique_ptr<IDatastore> ds = CreateWithUser(tok);
  // The sessions are ended on the server's side, so the adapter meets the loss only when it next
  // uses its connection.
  m_cluster->Superuser(std::string("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '") +
                       PostgresConnection::kApplicationName + "'");
  try {
    ds->GetCurrentViewID(tok);
    FAIL() << "the lost connection went unnoticed";
  } catch (const ServerException& e) {
    EXPECT_EQ(ServerException::NoDatabase, e.GetType()) << Messages(e);
  }
  // Nothing was committed, so the view is still 1; getting it shows that the same datastore and
  // token work on the new session.
  EXPECT_EQ(1u, ds->GetCurrentViewID(tok));
  // The new session replaces the lost one instead of adding to it.
  EXPECT_EQ(1, AdapterSessions());
}

TEST_F(PostgresAdapterTest, MissingDatabaseAndStoppedServerAreNoDatabase) {
  // Here the server answers but refuses the database name, which must give the same type as a
  // server that is down.
  m_cluster->DropDatabase();
  try {
    Create();
    FAIL() << "created without a database";
  } catch (const ServerException& e) {
    EXPECT_EQ(ServerException::NoDatabase, e.GetType());
    EXPECT_NE(std::string::npos, Messages(e).find("database \"kxpolicy\" does not exist")) << Messages(e);
  }
  m_cluster->CreateDatabase();
  m_cluster->Stop();
  try {
    Create();
    FAIL() << "created without a server";
  } catch (const ServerException& e) {
    EXPECT_EQ(ServerException::NoDatabase, e.GetType());
    // The reason sits two causes down: the ServerException holds a DBException saying what was
    // attempted, which holds one with libpq's text. The asserts guard the dereferences below.
    ASSERT_NE(nullptr, e.GetCause());
    ASSERT_NE(nullptr, e.GetCause()->GetCause());
    // A find result of 0 means the message begins with this text, not merely contains it.
    EXPECT_EQ(0u, e.GetCause()->GetCause()->GetMessage().find(
                      "DBException: could not connect to server: Connection refused (")) << Messages(e);
    // The message the broker's log shows names the server, the port and
    // libpq's reason, on one line.
    const std::string where = "postgresql://" + m_cluster->Host() + ":" + std::to_string(m_cluster->Port()) + "/kxpolicy";
    const std::string outer = e.GetMessage();
    EXPECT_NE(std::string::npos, outer.find("the policy database " + where + " is not available: ")) << outer;
    EXPECT_NE(std::string::npos, outer.find("Connection refused")) << outer;
    EXPECT_EQ(std::string::npos, outer.find('\n')) << outer;
  }
  m_cluster->Start();
  AuthToken tok;
  // The pacing state belongs to a connection object, and the failed ones are gone, so a new
  // datastore connects without waiting.
  EXPECT_EQ(1u, CreateWithUser(tok)->GetCurrentViewID(tok));
}

// A server that stays away is tried again 1 s after a refused connection,
// then 2 s, 4 s at most: a statement in between fails at once, even once the
// server is back, and the first one after the wait connects.
TEST_F(PostgresAdapterTest, ConnectionsToAServerAwayArePaced) {
  // Time moves only by Advance, so the waits cost no real time.
  kxtest::FakeClock clock(2000000000);
  PostgresConnection db(m_cluster->Host(), m_cluster->Port());
  const auto refused = [&] {
    try {
      db.Execute("SELECT 1");
      return false;
    } catch (const ServerException& e) {
      EXPECT_EQ(ServerException::NoDatabase, e.GetType()) << Messages(e);
      return true;
    }
  };
  // With T as the time of the stop: the second call is refused at T, so the next attempt is due at
  // T+1; that one fails too and moves it to T+3. The call at T+2 fails although the server is
  // back, and the one at T+3 connects.
  m_cluster->Stop();
  EXPECT_TRUE(refused());  // the connection lost
  EXPECT_TRUE(refused());  // refused: the next attempt in 1 s
  clock.Advance(KxTimePeriod(0, 0, 0, 1));
  EXPECT_TRUE(refused());  // refused again: 2 s
  m_cluster->Start();
  clock.Advance(KxTimePeriod(0, 0, 0, 1));
  EXPECT_TRUE(refused()) << "tried before its time";
  clock.Advance(KxTimePeriod(0, 0, 0, 1));
  EXPECT_FALSE(refused());
}

// In '''?' the three quotes toggle the state to inside, outside and inside again, so the question
// mark is kept and the fourth quote closes the literal. Three placeholders remain to be counted.
TEST(PostgresDialectTest, PlaceholdersAreNumberedOutsideQuotes) {
  int n = 0;
  EXPECT_EQ("SELECT $1, '?', $2 FROM t WHERE a = '''?' AND b = $3", NumberPlaceholders(
                                                                     "SELECT ?, '?', ? FROM t WHERE a = '''?' AND b = ?", &n));
  EXPECT_EQ(3, n);
}

}  // namespace
