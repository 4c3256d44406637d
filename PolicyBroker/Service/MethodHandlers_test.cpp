// Every method of `Call` over libDbSqlite.so: what it reads from the request
// payload and what it answers, through a server in the test process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "BagKeys.h"
#include "BrokerTestSupport.h"
#include "ByteArrayReader.h"
#include "ByteArrayWriter.h"
#include "ComponentVersion.h"
#include "PortReservation.h"
#include "LoopbackClient.h"
#include "PropertyBagList.h"
#include "Methods.h"
#include "Server.h"
#include "SqlDatastore.h"
#include "SqliteConnection.h"
#include "TempCwd.h"
#include "TestCa.h"
#include "WaitFor.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

using PolicyDB::DataInputStream;
using PolicyDB::DataOutputStream;
typedef std::vector<unsigned char> HandlerBytes;

// Run calls this on the server thread while the test thread polls `started`, so the flag has to be
// atomic.
class HandlersCallback : public Application::Callback {
 public:
  void OnStarted() override { started = true; }
  void OnStopping() override {}
  std::atomic<bool> started{false};
};

// Builds a request payload by letting `f` write to a stream over the vector. Tests use the same
// stream operators as the handlers' counterpart reads, so the field types chosen in `f` decide the
// layout.
HandlerBytes Payload(const std::function<void(DataOutputStream&)>& f) {
  HandlerBytes b;
  PolicyDB::ByteArrayWriter w(b);
  DataOutputStream out(w);
  f(out);
  return b;
}

// Password is filled one character at a time; an empty text gives a Password with nothing
// appended.
Password HandlersPassword(const std::string& text) {
  Password p;
  for (char c : text) p.append(c);
  return p;
}

// What came back: the HTTP status and the answer's payload bytes.
struct HandlerAnswer {
  // Stays 0 when the output does not begin with an HTTP/1.1 status line, for example when curl
  // could not connect.
  int status = 0;
  // Set when the fault text names ServerException, which tells a refusal by the datastore from
  // other errors.
  bool serverException = false;
  HandlerBytes data;
};

// Runs a real server on its own thread over a fresh database and talks to it through curl. The
// server is given references to the context and the libraries, so the fixture owns them and
// TearDown destroys the server first.
class MethodHandlersFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    m_port = m_reserved.Port();
    // The user is put into the database before the server is created, so that the first Logon
    // finds it.
    ASSERT_TRUE(brokertest::SeedUser(m_dir.path() + "/policy.db", "admin", HandlersPassword("secret")));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before CfgFile reads it further down.
    std::ofstream(m_dir.path() + "/Arbiter.cfg")
        << "[general]\nlisten_port = " << m_port << "\n[database]\nadapter = DbSqlite\nserver = " << m_dir.path()
        << "/policy.db\n[replication]\nversion_check = false\nsync_check = false\nupgrade_check = false\n";
    m_context = Crypto::SSLContext::Create(Crypto::SSLContext::Method::SSLV23);
    m_context->UseCert(m_ca.ServerCertFile());
    m_context->UsePrivateKey(m_ca.ServerKeyFile(), 1);
    m_adapter.reset(new DynamicLibrary("libDbSqlite.so"));
    m_plugIn.reset(new DynamicLibrary("libFakeAdapter.so"));
    m_server.reset(new Server(m_port, *m_context, CfgFile(m_dir.path() + "/Arbiter.cfg"), *m_adapter, *m_plugIn));
    // Run occupies this thread until the server is stopped, which leaves the test thread free to
    // send requests.
    m_thread = std::thread([this] { m_server->Run(m_callback); });
    ASSERT_TRUE(kxtest::WaitFor([this] { return m_callback.started.load(); }));
    // The start is reported before the listen sockets are bound.
    ASSERT_TRUE(kxtest::WaitFor([this] { return kxtest::LoopbackClient(m_port).connectError() == 0; }));
  }
  // The order matters: Stop lets Run end, join waits until it has, and only then may the server be
  // destroyed. Resetting it earlier would pull the object away from a running thread.
  void TearDown() override {
    m_server->Stop();
    m_thread.join();
    // Done by hand because members are destroyed in reverse order, which would otherwise end the
    // callback before the server.
    m_server.reset();
  }

  // Sends one request as a SOAP envelope with the payload in hex, and takes the answer apart with
  // plain text searches. The envelope goes through a file, so its quotes and brackets need no
  // shell escaping.
  HandlerAnswer Call(const std::string& method, const HandlerBytes& payload) {
    const std::string hex = brokertest::HexText(payload);
    const std::string file = m_dir.path() + "/call.xml";
    std::ofstream(file) << "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/"
                           "soap/envelope/\" xmlns:ns=\"urn:kestrion:policybroker:1\"><SOAP-ENV:Body><ns:Call>"
                           "<ns:method>"
                        << method << "</ns:method><ns:input><ns:data>" << hex
                        << "</ns:data></ns:input></ns:Call></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    // The option -i puts the status line and headers in front of the body, which the status check
    // below relies on; -k accepts the certificate of the test CA, and --compressed makes curl
    // unpack the body.
    const std::string out = brokertest::ShellOutput("curl -sk -i --compressed -H 'Content-Type: text/xml' --data-binary @" +
                                                    file + " https://127.0.0.1:" + std::to_string(m_port) + "/");
    HandlerAnswer a;
    // The prefix is 9 characters long, so in "HTTP/1.1 200 OK" the three characters from position
    // 9 give 200.
    if (out.compare(0, 9, "HTTP/1.1 ") == 0) a.status = std::stoi(out.substr(9, 3));
    a.serverException = out.find("<faultstring>ServerException</faultstring>") != std::string::npos;
    // Searched without the closing bracket, so that attributes on the element do not matter; the
    // next step skips to just after the bracket.
    std::size_t at = out.find("<ns:data");
    if (at != std::string::npos) {
      at = out.find('>', at) + 1;
      const std::size_t end = out.find("</ns:data>", at);
      // Takes two hex digits per byte: "0001" becomes the bytes 0 and 1. The condition i + 1 < end
      // keeps a lone last digit from being read as a byte.
      for (std::size_t i = at; i + 1 < end; i += 2) {
        a.data.push_back(static_cast<unsigned char>(std::stoi(out.substr(i, 2), nullptr, 16)));
      }
    }
    return a;
  }

  kxtest::TempCwd m_dir;
  kxtest::TestCa m_ca;
  kxtest::PortReservation m_reserved;  // no other process takes the port meanwhile
  std::uint16_t m_port = 0;
  owning_ptr<Crypto::SSLContext> m_context;
  owning_ptr<DynamicLibrary> m_adapter;
  owning_ptr<DynamicLibrary> m_plugIn;
  owning_ptr<Server> m_server;
  HandlersCallback m_callback;
  std::thread m_thread;
};

// The shapes an answer can have. kOne is a unit that must equal 1, while kUnit accepts any value;
// kTokenBag is the token and bag pair of the two logon methods.
enum AnswerKind { kUnit, kOne, kBag, kList, kVersion, kAddResult, kAddResultList, kCheckoutResult, kTokenBag };

// Reads one answer of `kind` and tells whether it used every byte.
bool ReadsWhole(const HandlerBytes& data, AnswerKind kind) {
  PolicyDB::ByteArrayReader reader(data);
  DataInputStream in(reader);
  try {
    switch (kind) {
      case kUnit: in.GetUnit(); break;
      case kOne: if (in.GetUnit() != 1) return false; break;
      // The temporary is built only for its side effect of consuming its bytes from the stream;
      // the same holds for the cases below.
      case kBag: PolicyDB::PropertyBag{in}; break;
      case kList: PolicyDB::PropertyBagList{in}; break;
      case kVersion: Common::ComponentVersion{in}; break;
      case kAddResult: PolicyDB::AddResult{in}; break;
      // Mirrors ReserveForAddHandler: a count, then that many results.
      case kAddResultList: {
        const std::uint32_t n = in.GetUnit();
        for (std::uint32_t i = 0; i < n; ++i) PolicyDB::AddResult{in};
        break;
      }
      case kCheckoutResult: PolicyDB::CheckoutResult{in}; break;
      case kTokenBag: PolicyDB::AuthToken{in}; PolicyDB::PropertyBag{in}; break;
    }
    // Asks for one more byte and expects to get none, so an answer longer than its kind fails as
    // well as one that is too short.
    unsigned char extra;
    return reader.Read(&extra, &extra + 1) == 0;
  } catch (const std::exception&) {
    // A payload that ends early throws while being parsed, which counts as not matching the kind.
    return false;
  }
}

TEST_F(MethodHandlersFixture, EveryMethodReadsItsArgumentsAndAnswers) {
  const HandlerAnswer logon = Call("Logon", Payload([](DataOutputStream& o) {
    o << std::string("admin") << HandlersPassword("secret");
  }));
  ASSERT_EQ(logon.status, 200);
  ASSERT_TRUE(ReadsWhole(logon.data, kTokenBag));
  // Only the token is taken from the front of the logon answer; the bag behind it was already
  // checked by ReadsWhole.
  PolicyDB::ByteArrayReader tokenReader(logon.data);
  DataInputStream tokenIn(tokenReader);
  const PolicyDB::AuthToken token(tokenIn);
  // Puts the token in front of the arguments, where the handlers that need one expect it. Methods
  // without a token use Payload or an empty vector instead.
  const auto withToken = [&](const std::function<void(DataOutputStream&)>& f) {
    return Payload([&](DataOutputStream& o) {
      token.SaveTo(o);
      f(o);
    });
  };
  const auto none = [](DataOutputStream&) {};

  const HandlerAnswer view = Call("GetCurrentViewID", withToken(none));
  ASSERT_TRUE(ReadsWhole(view.data, kUnit));
  PolicyDB::ByteArrayReader viewReader(view.data);
  DataInputStream viewIn(viewReader);
  // This view and the changelist allocated next are real IDs, used as arguments in the cases
  // below.
  const std::uint32_t viewID = viewIn.GetUnit();
  const HandlerAnswer alloc = Call("AllocChangelist", withToken([&](DataOutputStream& o) { o << viewID << "test"; }));
  ASSERT_TRUE(ReadsWhole(alloc.data, kBag));
  PolicyDB::ByteArrayReader clReader(alloc.data);
  DataInputStream clIn(clReader);
  const std::uint32_t cl = PolicyDB::PropertyBag(clIn).Get(PolicyDB::BagKeys::kChangelistID).GetUnit();
  // Kept as a 16-bit variable because the stream operator follows the type: a literal 1u would be
  // written as a unit, and ReadType would not match it.
  const std::uint16_t type = 1;
  // Serves as both ends of the audit ranges, so those ranges start and end at the same moment.
  const SysTime day(1700000000, 0);

  struct Case {
    const char* method;
    HandlerBytes payload;
    AnswerKind kind;
    bool mustAnswer;  // false: the datastore may refuse these arguments
  };
  // The cases share one token and one changelist and run in this order, so FreeChangelist and
  // Logoff have to stay last. RegisterTransactionID likewise comes before ClearTransactionID,
  // which uses the same ID.
  const std::vector<Case> cases = {
      {"GetServerSpecVersion", {}, kVersion, true},
      {"GetDatabaseVersion", {}, kVersion, true},
      {"GetUpdatedDatabaseVersion", {}, kVersion, true},
      {"LogonAs", Payload([](DataOutputStream& o) {
         o << std::string("admin") << HandlersPassword("secret");
         // LogonAs reads a bag after the password, so an empty one is still written.
         PolicyDB::PropertyBag().SaveTo(o);
       }), kTokenBag, true},
      {"GetCurrentViewID", withToken(none), kUnit, true},
      {"GetRootObjectID", withToken(none), kUnit, true},
      {"GetObject", withToken([&](DataOutputStream& o) { o << type << 1u; }), kBag, false},
      {"GetVersionedObjects", withToken([&](DataOutputStream& o) { o << viewID << type; }), kList, true},
      {"TouchChangelist", withToken([&](DataOutputStream& o) { o << cl; }), kOne, true},
      {"AdvanceChangelist", withToken([&](DataOutputStream& o) { o << cl << viewID; }), kOne, true},
      {"SetCheckPoint", withToken([&](DataOutputStream& o) { o << cl; }), kUnit, true},
      {"Perform", withToken([&](DataOutputStream& o) { o << cl << 0u << 0u << 0u; }), kCheckoutResult, true},
      {"UndoCheckouts", withToken([&](DataOutputStream& o) { o << cl << 0u; }), kOne, false},
      {"CheckOutForAdd", withToken([&](DataOutputStream& o) { o << cl << 1u << type << 0u; }), kAddResult, false},
      {"ReserveForAdd", withToken([&](DataOutputStream& o) { o << cl << 1u << type << 0u; }), kAddResultList, false},
      {"Checkin", withToken([&](DataOutputStream& o) { o << cl << 0u << 0u << 0u; }), kUnit, true},
      {"GetChangesSince", withToken([&](DataOutputStream& o) { o << 0u; }), kList, true},
      {"UpdateAclFor", withToken([&](DataOutputStream& o) { o << 1u << 0u << 0u; }), kOne, false},
      {"SetAclFor", withToken([&](DataOutputStream& o) { o << 1u << 0u; }), kOne, false},
      {"GetAclFor", withToken([&](DataOutputStream& o) { o << 1u; }), kList, false},
      {"GetAuditRecordsCount", withToken([&](DataOutputStream& o) { o << day << day; }), kUnit, true},
      {"GetLastAuditId", withToken(none), kUnit, true},
      {"GetAuditRecords", withToken([&](DataOutputStream& o) { o << day << day << 0u << 10u; }), kList, true},
      {"GetAuditRecordsById", withToken([&](DataOutputStream& o) { o << 0u << day << 10u; }), kList, true},
      {"AddAuditRecord", withToken([](DataOutputStream& o) { PolicyDB::PropertyBag().SaveTo(o); }), kOne, false},
      {"GetGlobals", withToken(none), kBag, true},
      {"SetGlobals", withToken([](DataOutputStream& o) { PolicyDB::PropertyBag().SaveTo(o); }), kOne, true},
      {"ClientPing", withToken([&](DataOutputStream& o) { o << 0u << std::set<std::uint32_t>{viewID} << std::set<std::uint32_t>{cl}; }), kList, true},
      {"CreateAlias", withToken([](DataOutputStream& o) { o << "value"; }), kBag, true},
      {"GetAliasValue", withToken([](DataOutputStream& o) { o << "alias"; }), kBag, false},
      {"IsReadOnly", withToken(none), kBag, true},
      {"IsStandalone", withToken(none), kBag, true},
      {"GetClusterNodes", withToken(none), kBag, true},
      {"GetReplicationLagTimes", withToken(none), kBag, true},
      {"GetAPICommitTime", withToken(none), kBag, true},
      {"SetAPICommitTime", withToken(none), kBag, true},
      {"RegisterTransactionID", withToken([](DataOutputStream& o) { o << "tx" << 30u; }), kBag, true},
      {"ClearTransactionID", withToken([](DataOutputStream& o) { o << "tx"; }), kBag, true},
      {"GetTransactionID", withToken(none), kBag, true},
      {"FreeChangelist", withToken([&](DataOutputStream& o) { o << cl; }), kOne, true},
      {"Logoff", withToken(none), kOne, true},
  };
  for (const Case& c : cases) {
    // Adds the method name to a failure message, as the checks in this loop are the same for each
    // case.
    SCOPED_TRACE(c.method);
    const HandlerAnswer a = Call(c.method, c.payload);
    if (a.status == 200) {
      EXPECT_TRUE(ReadsWhole(a.data, c.kind));
    } else {
      // A refusal carries its type; a misread payload would be a 500 without it.
      EXPECT_FALSE(c.mustAnswer) << a.status;
      EXPECT_TRUE(a.serverException);
    }
  }
  // With Logon, AllocChangelist and the cases: every one of the 43.
  EXPECT_EQ(cases.size() + 2, MethodCount);

  // The adapter's range offered to clients; the broker's own requirement hidden.
  const HandlerAnswer spec = Call("GetServerSpecVersion", {});
  PolicyDB::ByteArrayReader specReader(spec.data);
  DataInputStream specIn(specReader);
  const Common::ComponentVersion version(specIn);
  const Common::ComponentVersion::SpecDescriptor* adapter =
      version.FindSpec("Adapter", Common::ComponentVersion::Exposed);
  // An ASSERT, because the next lines dereference the pointer.
  ASSERT_NE(adapter, nullptr);
  // The limits are written as numbers, so a change to SpecMinCompatible or SpecCurrent shows up
  // here as a failure.
  EXPECT_EQ(adapter->MinCompatible, 4);
  EXPECT_EQ(adapter->Current, 5);
  EXPECT_EQ(version.FindSpec("Adapter", Common::ComponentVersion::Required), nullptr);
}

}  // namespace
}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
