// The remote datastore against the real broker (a child process in console
// mode over libDbSqlite.so) and against a small TLS peer of the test's own.
#include "RemoteDatastore.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>

#include "ArbiterProcess.h"
#include "BagKeys.h"
#include "ByteArrayWriter.h"
#include "CallDeadline.h"
#include "ClearPassword.h"
#include "CommException.h"
#include "DataOutputStream.h"
#include "FaultInjectingDatastore.h"
#include "Impl/BrokerCall.h"
#include "PolicyExceptions.h"
#include "ServerException.h"
#include "SmallDisk.h"
#include "SqlDatastore.h"
#include "SqliteConnection.h"
#include "SqliteTestSupport.h"
#include "TempCwd.h"
#include "TestCa.h"
#include "WaitFor.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {
namespace {

const char kUser[] = "admin";
const char kPassword[] = "s3cret-for-tests";

void AddUser(const std::string& path) {
  SqlDatastore seed(std::make_unique<SqliteConnection>(path));
  seed.SetHashIterations(1000);
  seed.AddUser(kUser, MakePassword(kPassword));
}

// The client exception a failure becomes.
std::string Outcome(const std::function<void()>& action) {
  try {
    BrokerCall(action);
    return "ok";
  } catch (const OutOfSyncException& e) {
    return "OutOfSync/" + std::to_string(static_cast<int>(e.GetCode()));
  } catch (const InvalidOperation&) {
    return "InvalidOperation";
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

Common::ComponentVersion mine() {
  Common::ComponentVersion v;
  v.AddSpec({"Adapter", Common::ComponentVersion::Required, SpecMinCompatible, SpecCurrent});
  return v;
}

class RemoteDatastoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_broker = new kxtest::ArbiterProcess(ARBITER_PROGRAM, ARBITER_CATALOG, 0, "adapter = DbSqlite\nserver = policy.db",
                                          {"libDbSqlite.so", "libDatastorePlugin.so"});
    s_port = s_broker->Port();
    AddUser(s_broker->Directory() + "/policy.db");
    ASSERT_TRUE(s_broker->Start()) << s_broker->Log();
    s_trust = s_broker->Directory() + "/trust.pem";
    ASSERT_TRUE(s_broker->ExportTrustFile(s_trust));
  }
  static void TearDownTestSuite() {
    delete s_broker;
    s_broker = nullptr;
  }
  void SetUp() override {
    if (!s_broker->Running()) {
      ASSERT_TRUE(s_broker->Start()) << s_broker->Log();
    }
  }
  std::unique_ptr<RemoteDatastore> Open() { return RemoteDatastore::Create("127.0.0.1", s_port, s_trust); }

  static std::uint16_t s_port;
  static kxtest::ArbiterProcess* s_broker;
  static std::string s_trust;
};
std::uint16_t RemoteDatastoreTest::s_port = 0;
kxtest::ArbiterProcess* RemoteDatastoreTest::s_broker = nullptr;
std::string RemoteDatastoreTest::s_trust;

TEST_F(RemoteDatastoreTest, CallsReachTheBrokerOnOneKeptConnection) {
  auto store = Open();
  PropertyBag props;
  const AuthToken token = store->Logon(kUser, MakePassword(kPassword), props);
  EXPECT_FALSE(token.Empty());
  const ObjectID view = store->GetCurrentViewID(token);
  EXPECT_EQ(view, store->GetCurrentViewID(token));
  EXPECT_EQ(1u, store->OpenConnections());
  std::thread other([&] {
    EXPECT_EQ(view, store->GetCurrentViewID(token));
    EXPECT_EQ(2u, store->OpenConnections());
  });
  other.join();
  EXPECT_EQ(1u, store->OpenConnections());  // a thread's connection ends with it
  EXPECT_TRUE(mine().ReqMatches("Adapter", store->GetDatabaseVersion()));
  store->Logoff(token);
}

TEST_F(RemoteDatastoreTest, OneExceptionTableInProcessAndRemote) {
  kxtest::TempCwd cwd;
  AddUser(cwd.path() + "/local.db");
  std::shared_ptr<IDatastore> local = SqlDatastore::OpenSqlite(cwd.path() + "/local.db");
  std::shared_ptr<IDatastore> remote = Open();
  struct Case {
    const char* name;
    std::function<void(IDatastore&, const AuthToken&)> action;
    const char* expected;
  };
  const Case cases[] = {
      {"bad token", [](IDatastore& s, const AuthToken&) { s.GetCurrentViewID(AuthToken({1, 2, 3})); }, "OutOfSync/0"},
      {"vanished view",
       [](IDatastore& s, const AuthToken& t) {
         PropertyBagList out;
         s.GetVersionedObjects(t, 0x7FFFFFF0, 54, out);
       },
       "OutOfSync/0"},
      {"malformed transaction id",
       [](IDatastore& s, const AuthToken& t) {
         PropertyBag out;
         s.RegisterTransactionID(t, "a b", 5, out);
       },
       "InvalidOperation"},
      {"too many objects reserved",
       [](IDatastore& s, const AuthToken& t) {
         PropertyBag cl;
         s.AllocChangelist(t, s.GetCurrentViewID(t), "test", cl);
         AddResultList out;
         s.ReserveForAdd(t, cl.Get(BagKeys::kChangelistID).GetUnit(), 0, 54, 1000000, out);
       },
       "InvalidOperation"},
      {"refused logon",
       [](IDatastore& s, const AuthToken&) {
         PropertyBag props;
         s.Logon(kUser, MakePassword("wrong"), props);
       },
       "InvalidOperation"},
  };
  for (const auto& [name, store] : {std::pair<const char*, IDatastore*>{"in process", local.get()},
                                    std::pair<const char*, IDatastore*>{"remote", remote.get()}}) {
    PropertyBag props;
    const AuthToken token = store->Logon(kUser, MakePassword(kPassword), props);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      EXPECT_EQ(c.expected, Outcome([&] { c.action(*store, token); }));
      // A fault closes the broker's connection: the next call opens another.
      EXPECT_EQ("ok", Outcome([&] { store->GetCurrentViewID(token); }));
    }
  }
  auto* r = static_cast<RemoteDatastore*>(remote.get());
  EXPECT_EQ("InvalidOperation", Outcome([&] { r->Call("NoSuchMethod", {}); }));
  EXPECT_EQ("OutOfSync/0", Outcome([&] { r->Call("Logon", {0, 0}); }));  // payload cut short: a server error
  EXPECT_EQ("ok", Outcome([&] { r->GetServerSpecVersion(); }));
}

// Every fault type of the datastore, in process by FailNext and remote
// through the broker over the scripted fake adapter (its kinds: 1 NoDatabase,
// 4 InternalError, 5 BadToken, 6 a plain server error, 7 DatabaseCorruption,
// 8 InvalidMethod, 9 AccessDenied), maps to one client exception.
TEST(RemoteDatastoreScriptedTest, EveryFaultTypeMapsAlikeInProcessAndRemote) {
  kxtest::TempCwd cwd;
  const std::string script = cwd.path() + "/script";
  kxtest::WriteFile(script, "0");
  kxtest::ArbiterProcess broker(ARBITER_PROGRAM, ARBITER_CATALOG, 0, "adapter = FakeScripted\nserver = memory",
                                {"libFakeScripted.so", "libDatastorePlugin.so"});
  setenv("KX_FAKE_SCRIPT", script.c_str(), 1);  // the broker inherits it
  const bool started = broker.Start();
  unsetenv("KX_FAKE_SCRIPT");
  ASSERT_TRUE(started) << broker.Log();
  ASSERT_TRUE(broker.ExportTrustFile(cwd.path() + "/trust.pem"));
  auto remote = RemoteDatastore::Create("127.0.0.1", broker.Port(), cwd.path() + "/trust.pem");

  AddUser(cwd.path() + "/local.db");
  kxtest::FaultInjectingDatastore local(SqlDatastore::OpenSqlite(cwd.path() + "/local.db"));
  PropertyBag props;
  const AuthToken token = local.Logon(kUser, MakePassword(kPassword), props);

  struct Case {
    int kind;
    ServerException::Type type;  // in process; none for the server error
    const char* expected;
  };
  const Case cases[] = {
      {7, ServerException::DatabaseCorruption, "OutOfSync/1"}, {4, ServerException::InternalError, "OutOfSync/0"},
      {1, ServerException::NoDatabase, "OutOfSync/1"},         {8, ServerException::InvalidMethod, "InvalidOperation"},
      {5, ServerException::BadToken, "OutOfSync/0"},           {9, ServerException::AccessDenied, "InvalidOperation"},
      {6, ServerException::Type(0), "OutOfSync/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    if (c.type != ServerException::Type(0)) {
      local.FailNext("GetCurrentViewID", c.type, "scripted");
      EXPECT_EQ(c.expected, Outcome([&] { local.GetCurrentViewID(token); })) << "in process";
      EXPECT_EQ("ok", Outcome([&] { local.GetCurrentViewID(token); }));
    }
    kxtest::WriteFile(script, std::to_string(c.kind));
    EXPECT_EQ(c.expected, Outcome([&] { remote->GetCurrentViewID(AuthToken({1})); })) << "remote";
    // The fault closed the connection; the next call opens another.
    EXPECT_EQ("ok", Outcome([&] { remote->GetServerSpecVersion(); }));
  }
  // The wire carries the type alone: the client's text names it.
  kxtest::WriteFile(script, "1");
  try {
    BrokerCall([&] { remote->GetCurrentViewID(AuthToken({1})); });
    ADD_FAILURE() << "no fault";
  } catch (const OutOfSyncException& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("answered GetCurrentViewID with NoDatabase (")) << e.what();
  }
  kxtest::WriteFile(script, "0");
}

TEST_F(RemoteDatastoreTest, UntrustedOrUnnamedTrustFileMakesNoConnection) {
  kxtest::TestCa other;
  const std::size_t before = s_broker->Log().size();
  try {
    RemoteDatastore::Create("127.0.0.1", s_port, other.CaCertFile());
    ADD_FAILURE() << "connected to an untrusted broker";
  } catch (const CommException& e) {
    EXPECT_NE(std::string(e.what()).find("is not trusted"), std::string::npos) << e.what();
  }
  EXPECT_EQ("OutOfSync/2", Outcome([&] { RemoteDatastore::Create("127.0.0.1", s_port, ""); }));
  try {
    RemoteDatastore::Create("127.0.0.1", s_port, "");
  } catch (const CommException& e) {
    EXPECT_NE(std::string(e.what()).find("BrokerTrustFile"), std::string::npos) << e.what();
  }
  EXPECT_EQ("OutOfSync/2", Outcome([&] { RemoteDatastore::Create("127.0.0.1", s_port, "/nonexistent.pem"); }));
  EXPECT_EQ(s_broker->Log().substr(before).find("method: "), std::string::npos);
}

TEST_F(RemoteDatastoreTest, BrokerRestartBetweenTwoCallsOfOneThread) {
  auto store = Open();
  PropertyBag props;
  const AuthToken token = store->Logon(kUser, MakePassword(kPassword), props);
  const ObjectID view = store->GetCurrentViewID(token);
  EXPECT_EQ(0, s_broker->Stop());
  ASSERT_TRUE(s_broker->Start()) << s_broker->Log();
  EXPECT_EQ(view, store->GetCurrentViewID(token));
  EXPECT_EQ(1u, store->OpenConnections());
  s_broker->Stop();
  EXPECT_EQ("OutOfSync/2", Outcome([&] { store->GetCurrentViewID(token); }));
}

// The broker's store log stays bounded while it serves commits: nothing in
// it keeps a read open, so its automatic checkpoint folds the log in as it
// goes, and an operator's checkpoint can move every frame. Each commit
// rewrites one large object whole, as the API server's URL lists are.
TEST_F(RemoteDatastoreTest, TheStoreLogStaysBoundedWhileCommitsArrive) {
  constexpr TypeID kList = 54;
  constexpr int kCommits = 50;  // about 2,700 pages of log
  constexpr off_t kLogBound = 6 << 20;  // the automatic checkpoint's 1,000 pages and a few commits
  auto store = Open();
  PropertyBag props;
  const AuthToken token = store->Logon(kUser, MakePassword(kPassword), props);
  const auto changelist = [&] {
    PropertyBag out;
    store->AllocChangelist(token, store->GetCurrentViewID(token), "log bound", out);
    return out.Get(BagKeys::kChangelistID).GetUnit();
  };
  ObjectID cl = changelist();
  AddResult added;
  store->CheckOutForAdd(token, cl, 0, kList, kAutoExtID, added);
  ASSERT_NE(0u, added.NewID);
  ObjectCreate create;
  create.m_Type = kList;
  create.m_ID = added.NewID;
  create.m_ExtID = added.ExtID;
  store->Checkin(token, cl, {create}, {}, {});
  store->FreeChangelist(token, cl);

  std::string urls(64 * 1024, 'u');
  for (int i = 0; i < kCommits; ++i) {
    cl = changelist();
    CheckoutResult r;
    store->Perform(token, cl, {}, {{kList, added.NewID}}, {}, r);
    ASSERT_TRUE(r.Success) << "commit " << i;
    urls[i] = 'v';
    ObjectModify m;
    m.m_Type = kList;
    m.m_ID = added.NewID;
    m.m_Props.Set("Urls", Any::FromText(urls));
    store->Checkin(token, cl, {}, {m}, {});
    store->FreeChangelist(token, cl);
  }
  const std::string db = s_broker->Directory() + "/policy.db";
  struct stat log;
  ASSERT_EQ(0, ::stat((db + "-wal").c_str(), &log));
  EXPECT_LT(log.st_size, kLogBound);
  const OutsideCheckpoint cp = CheckpointFromOutside(db);
  EXPECT_GT(cp.logFrames, 0);
  EXPECT_EQ(cp.logFrames, cp.moved);
  store->Logoff(token);
}

// A broker whose store's folder is full answers a call that writes with
// NoDatabase naming the cause and the folder, which its clients pass on
// (not an HTTP status); its log tells it once however many calls meet it;
// it serves reads meanwhile, and writes again once there is room.
TEST(RemoteDatastoreStoreTest, AFullStoreFolderIsNamedToTheClientAndToldOnce) {
  kxtest::TempCwd cwd;
  kxtest::SmallDisk disk(cwd.path() + "/store");
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  const std::string db = disk.Path() + "/policy.db";
  kxtest::ArbiterProcess broker(ARBITER_PROGRAM, ARBITER_CATALOG, 0, "adapter = DbSqlite\nserver = " + db,
                                {"libDbSqlite.so", "libDatastorePlugin.so"});
  AddUser(db);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string trust = cwd.path() + "/trust.pem";
  ASSERT_TRUE(broker.ExportTrustFile(trust));
  auto store = RemoteDatastore::Create("127.0.0.1", broker.Port(), trust);
  PropertyBag props;
  const AuthToken token = store->Logon(kUser, MakePassword(kPassword), props);
  disk.Fill();
  const std::string reason = "no space left in the policy store's folder " + disk.Path() + "/";
  for (int i = 0; i < 5; ++i) {
    try {
      store->Logon(kUser, MakePassword(kPassword), props);
      FAIL() << "a session was written to a full disk";
    } catch (const ServerException& e) {
      EXPECT_EQ(e.GetType(), ServerException::NoDatabase);
      EXPECT_EQ(e.GetReason(), reason);
      EXPECT_EQ(e.GetMessage(), "ServerException(3): the policy broker answered Logon: " + reason);
    }
  }
  // The client's family: a broker without its store, waited for.
  EXPECT_EQ("OutOfSync/1", Outcome([&] { store->Logon(kUser, MakePassword(kPassword), props); }));
  EXPECT_EQ(1u, store->GetCurrentViewID(token));
  std::istringstream log(broker.Log());
  int told = 0;
  for (std::string line; std::getline(log, line);) {
    told += line.find("ERROR") != std::string::npos && line.find(reason) != std::string::npos;
  }
  EXPECT_EQ(told, 1) << broker.Log();

  disk.Free();
  EXPECT_FALSE(store->Logon(kUser, MakePassword(kPassword), props).Empty());
  EXPECT_NE(broker.Log().find("The policy store " + db + " takes writes again"), std::string::npos) << broker.Log();
}

// A TLS peer of the test: answers each request it reads whole with the next
// of `answers` ("" closes the connection without an answer instead).
// A TlsPeer answer: the request is read and never answered.
const char kNeverAnswer[] = "never";
// A TlsPeer answer: the first bytes of the next request are read, then
// nothing more while the peer lives (its Stalled() is true from then on).
const char kStopReading[] = "stop reading";

class TlsPeer {
 public:
  TlsPeer(const kxtest::TestCa& ca, std::vector<std::string> answers) : m_answers(std::move(answers)) {
    m_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(m_ctx, ca.ServerCertFile().c_str());
    SSL_CTX_use_PrivateKey_file(m_ctx, ca.ServerKeyFile().c_str(), SSL_FILETYPE_PEM);
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listen, 4);
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~TlsPeer() {
    m_stop = true;
    ::shutdown(m_listen, SHUT_RDWR);
    m_thread.join();
    ::close(m_listen);
    SSL_CTX_free(m_ctx);
  }
  std::uint16_t Port() const { return m_port; }
  int Requests() const { return m_requests.load(); }
  bool Stalled() const { return m_stalled.load(); }

 private:
  void Serve() {
    std::size_t next = 0;
    for (;;) {
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = SSL_new(m_ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string buf;
        for (;;) {
          if (next < m_answers.size() && m_answers[next] == kStopReading) {
            if (buf.empty()) Read(ssl, buf);
            m_stalled = true;
            while (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            break;
          }
          std::size_t end;
          while ((end = buf.find("\r\n\r\n")) == std::string::npos && Read(ssl, buf)) {
          }
          if (end == std::string::npos) break;
          const std::size_t lengthAt = buf.find("Content-Length: ");
          const std::size_t length = std::stoul(buf.substr(lengthAt + 16));
          while (buf.size() < end + 4 + length && Read(ssl, buf)) {
          }
          if (buf.size() < end + 4 + length) break;
          buf.erase(0, end + 4 + length);
          ++m_requests;
          const std::string answer = next < m_answers.size() ? m_answers[next++] : "";
          if (answer == kNeverAnswer) {
            while (Read(ssl, buf)) {  // until the client gives up
            }
            break;
          }
          if (answer.empty()) break;
          SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        }
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }
  static bool Read(SSL* ssl, std::string& buf) {
    char tmp[4096];
    const int n = SSL_read(ssl, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  std::vector<std::string> m_answers;
  SSL_CTX* m_ctx = nullptr;
  int m_listen = -1;
  std::uint16_t m_port = 0;
  std::atomic<int> m_requests{0};
  std::atomic<bool> m_stalled{false};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

std::string Hex(const std::vector<unsigned char>& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string CallAnswer(const std::vector<unsigned char>& payload, const std::string& headers = "") {
  const std::string body =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
      "<ns:CallResponse><ns:Result><ns:data>" + Hex(payload) + "</ns:data></ns:Result></ns:CallResponse>"
      "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<unsigned char> BrokerVersion() {
  const Common::ComponentVersion::SpecDescriptor specs[] = {{"SOAP", Common::ComponentVersion::Exposed, 1, 2},
                                                            {"Adapter", Common::ComponentVersion::Exposed, 5, 5}};
  Common::ComponentVersion v(8, 5, 3, 13, specs, specs + 2);
  std::vector<unsigned char> bytes;
  ByteArrayWriter w(bytes);
  DataOutputStream out(w);
  v.Put(out);
  return bytes;
}

TEST(RemoteDatastorePeerTest, AWrittenCheckinIsNeverSentAgain) {
  kxtest::TestCa ca;
  TlsPeer peer(ca, {CallAnswer(BrokerVersion()), ""});
  auto store = RemoteDatastore::Create("127.0.0.1", peer.Port(), ca.CaCertFile());
  EXPECT_EQ("OutOfSync/2", Outcome([&] { store->Checkin(AuthToken({1}), 7, {}, {}, {}); }));
  EXPECT_EQ(2, peer.Requests());  // the version check and one check-in
}

TEST(RemoteDatastorePeerTest, AConnectionClosedBeforeTheRequestIsReplaced) {
  kxtest::TestCa ca;
  // The peer closes after each answer: the client finds it closed before
  // writing and sends on a new connection.
  std::vector<unsigned char> unit42{0, 0, 0, 42};
  TlsPeer peer(ca, {CallAnswer(BrokerVersion(), "Connection: keep-alive\r\n"), "", CallAnswer(unit42)});
  auto store = RemoteDatastore::Create("127.0.0.1", peer.Port(), ca.CaCertFile());
  // The peer reads the next request on the kept connection, then closes:
  // that request was written whole and is lost.
  EXPECT_EQ("OutOfSync/2", Outcome([&] { store->GetCurrentViewID(AuthToken({1})); }));
  EXPECT_EQ(42u, store->GetCurrentViewID(AuthToken({1})));
  EXPECT_EQ(3, peer.Requests());
}

// A broker that takes a request and never answers holds a call under a
// deadline only until it passes; a call after it never reaches the broker.
TEST(RemoteDatastorePeerTest, ACallUnderADeadlineGivesUpWhenItPasses) {
  kxtest::TestCa ca;
  TlsPeer peer(ca, {CallAnswer(BrokerVersion(), "Connection: keep-alive\r\n"), kNeverAnswer});
  auto store = RemoteDatastore::Create("127.0.0.1", peer.Port(), ca.CaCertFile());
  CallDeadline deadline(std::chrono::milliseconds(1500));
  const auto began = std::chrono::steady_clock::now();
  try {
    store->GetCurrentViewID(AuthToken({1}));
    ADD_FAILURE() << "answered";
  } catch (const CommException& e) {
    EXPECT_NE(std::string(e.what()).find("no answer from the policy broker within 1 s"), std::string::npos)
        << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ("OutOfSync/2", Outcome([&] { store->GetCurrentViewID(AuthToken({1})); }));
  EXPECT_EQ(2, peer.Requests());  // the version check and the unanswered call
}

// A listening socket on loopback whose accept queue is full: the kernel
// drops further connection requests, so a connect to it waits as one to a
// host that does not answer, with nothing leaving the machine.
class FullBacklog {
 public:
  FullBacklog() {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // A backlog of 0 queues one connection.
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(m_listen, 0) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    m_port = ntohs(a.sin_port);
    m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(m_filler, reinterpret_cast<sockaddr*>(&a), length) != 0) ADD_FAILURE() << "the queue did not fill";
  }
  ~FullBacklog() {
    ::close(m_filler);
    ::close(m_listen);
  }
  std::uint16_t Port() const { return m_port; }
  // Connects to this port waiting for an answer (SYN_SENT in /proc/net/tcp).
  std::size_t Waiting() const {
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(m_port));
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    std::size_t n = 0;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, rem, state;
      fields >> slot >> local >> rem >> state;
      n += rem == remote && state == "02";
    }
    return n;
  }

 private:
  int m_listen = -1;
  int m_filler = -1;
  std::uint16_t m_port = 0;
};

// A connect to a host that does not answer ends at its thread's interrupt,
// not at the answer time-out (120 s); a later call of that thread fails at
// once without connecting.
TEST(RemoteDatastoreInterruptTest, AConnectThatGetsNoAnswerEndsAtTheInterrupt) {
  kxtest::TestCa ca;
  FullBacklog silent;
  std::atomic<bool> ended{false};
  std::string first, later;
  std::size_t waitingLater = 0;
  std::thread caller([&] {
    RemoteDatastore::MakeInterruptible();
    const auto attempt = [&] {
      try {
        RemoteDatastore::Create("127.0.0.1", silent.Port(), ca.CaCertFile());
        return std::string("connected");
      } catch (const CommException& e) {
        return std::string(e.what());
      }
    };
    first = attempt();
    later = attempt();
    waitingLater = silent.Waiting();
    ended = true;
  });
  const bool connecting = kxtest::WaitFor([&] { return silent.Waiting() == 1; }, 30000);
  EXPECT_TRUE(connecting);
  const auto interrupted = std::chrono::steady_clock::now();
  RemoteDatastore::Interrupt(caller.get_id());
  EXPECT_TRUE(kxtest::WaitFor([&] { return ended.load(); }, 10000));
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(10));
  EXPECT_NE(first.find("interrupted"), std::string::npos) << first;
  EXPECT_NE(later.find("interrupted"), std::string::npos) << later;
  EXPECT_EQ(0u, waitingLater);
}

// A request the broker stops taking halfway holds its write, not a read:
// the process's stop ends that write at once too, and the call fails as
// ended by its client's stop, not as the broker's failure (nor after the
// send time-out, 120 s).
TEST(RemoteDatastoreInterruptTest, AWriteTheBrokerDoesNotTakeEndsAtTheStop) {
  kxtest::TestCa ca;
  TlsPeer peer(ca, {CallAnswer(BrokerVersion(), "Connection: keep-alive\r\n"), kStopReading});
  std::atomic<bool> ended{false};
  std::string outcome;
  std::thread caller([&] {
    // The programs ignore SIGPIPE: the write into the socket the stop shuts
    // fails with EPIPE instead of ending this test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    RemoteDatastore::MakeInterruptible();
    try {
      auto store = RemoteDatastore::Create("127.0.0.1", peer.Port(), ca.CaCertFile());
      PropertyBag props;
      // Far more than the sockets' buffers hold: the write waits on the peer.
      store->Logon(std::string(16 << 20, 'a'), MakePassword(kPassword), props);
      outcome = "answered";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    ended = true;
  });
  EXPECT_TRUE(kxtest::WaitFor([&] { return peer.Stalled(); }, 30000));
  const auto stopped = std::chrono::steady_clock::now();
  RemoteDatastore::InterruptWaitingCalls();
  EXPECT_TRUE(kxtest::WaitFor([&] { return ended.load(); }, 10000));
  caller.join();
  RemoteDatastore::ResumeCalls();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
  EXPECT_TRUE(EndedByItsClientsStop(CommException(outcome))) << outcome;
}

}  // namespace
}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
