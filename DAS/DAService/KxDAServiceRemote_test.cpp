// The directory agent's remote interface through a pair of in-process
// frameworks, with a fake service behind the stub.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ByteBuilder.h"
#include "CommPair.h"
#include "KxCommException.h"
#include "KxDAServiceBase.h"
#include "KxDAServiceProxy.h"
#include "KxServiceImpl.h"

namespace {

using kxtest::ByteBuilder;

// Answers every operation with canned outputs and the code it is told;
// keeps what it received.
class FakeDAService : public KxServiceImpl<KxDAServiceBase> {
 public:
  void PrintSelf(std::ostream&, PrintSelfLevel) override {}
  // Not recorded through Called, so a test can ask for the version and still expect an empty call
  // list.
  KxErrorCode GetVersion(int& version) override {
    version = KXDASERVICE_VERSION;
    return 0;
  }
  // The canned status differs between the four operations that return a DASTestStatus (2 here, 3
  // in TestDependency, 0 in Query, 1 in Find), so a reply decoded for the wrong operation shows
  // up.
  KxErrorCode Test(const DAServiceConnect& h, const DAServiceContext& c, DASTestStatus& s) override {
    Called("Test");
    host = h;
    context = c;
    s = AUTH_FAIL;
    return code;
  }
  KxErrorCode Reset(const KxWString& name, const unsigned short& p) override {
    Called("Reset");
    server = name;
    port = p;
    return code;
  }
  KxErrorCode Update(const KxWString& name, const unsigned short& p) override {
    Called("Update");
    server = name;
    port = p;
    return code;
  }
  // The record comes from the test, which fills the status member before it calls.
  KxErrorCode GetStatus(DASStatusData& s) override {
    Called("GetStatus");
    s = status;
    return code;
  }
  KxErrorCode ApplyFilter(const KxWString& p, const KxWString& r, const KxWString& t, const DASFilterTypeLcl& ty,
                          KxWString& result, DASFilterStatusLcl& s) override {
    Called("ApplyFilter");
    filterArgs = {p, r, t};
    filterType = ty;
    result = L"filtered";
    // An error status beside a non-empty text shows that both outputs travel, whatever the status
    // says.
    s = LCL_FILTER_ERROR;
    return code;
  }
  KxErrorCode TestDependency(const DAServiceConnect& h, const DAServiceContext& root, const DASContextList_wt& list,
                             DASTestStatus& s, DASContextDependencyList_wt& out) override {
    Called("TestDependency");
    host = h;
    context = root;
    contexts = list;
    s = CONTEXT_FAIL;
    // The list is the test's to choose and is not derived from the contexts received, so their
    // counts need not match.
    out = depends;
    return code;
  }
  KxErrorCode Query(const DAServiceConnect& h, const KxWString& c, const KxWString& f, const unsigned& start,
                    const unsigned& max, const bool& drop, DASTestStatus& s, StringList_wt& out) override {
    Called("Query");
    host = h;
    searchArgs = {c, f};
    // The flag is stored as 1 or 0 so that a single vector comparison covers all three arguments.
    paging = {start, max, drop ? 1u : 0u};
    s = TEST_SUCCESS;
    out = strings;
    return code;
  }
  KxErrorCode Find(const DAServiceConnect& h, const KxWString& c, const KxWString& f, const KxWString& n,
                   const unsigned& start, const unsigned& max, const bool& drop, const DASSearchType& type,
                   DASTestStatus& s, StringList_wt& out) override {
    Called("Find");
    host = h;
    searchArgs = {c, f, n};
    paging = {start, max, drop ? 1u : 0u};
    searchType = type;
    s = CONNECT_FAIL;
    out = strings;
    return code;
  }

  // Returns a copy made under the lock, because the operations add to the list while they serve a
  // call.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mutex);
    return calls;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mutex);
    calls.clear();
  }

  // Returned by all eight operations. A non-zero value does not suppress the outputs, which lets a
  // test check that both reach the caller.
  KxErrorCode code = 0;
  DASStatusData status;
  DASContextDependencyList_wt depends;
  StringList_wt strings;
  DAServiceConnect host;
  DAServiceContext context;
  DASContextList_wt contexts;
  // Shared by Reset and Update; the call list tells which of the two set it.
  KxWString server;
  unsigned short port = 0;
  std::vector<KxWString> filterArgs, searchArgs;
  DASFilterTypeLcl filterType = LCL_WILDCARD;
  std::vector<unsigned> paging;
  DASSearchType searchType = DAS_FIND_ALL;

 private:
  void Called(const char* name) {
    std::lock_guard<std::mutex> g(mutex);
    calls.push_back(name);
  }
  // Guards the call list only. The other members are plain, so a test sets them before a call and
  // reads them after the call has returned.
  std::mutex mutex;
  std::vector<std::string> calls;
};

// Puts the fake service and the proxy in the two frameworks of one CommPair, so that a call on the
// proxy passes through real messages, the stub and back. Each test gets a fresh pair, service and
// proxy.
class DAServiceRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KxCommParameters p;
    p.SetMethodTimeoutMillis(5000);
    p.SetClientConnectionRetrySleepTime(1);
    pair.SetCommParameters(p);
    // The service is opened under the server binding and the proxy is made under the client
    // binding; the order also ensures that the service is open before the first call can be sent.
    auto bind = pair.BindServer();
    ASSERT_EQ(service.Open(), 0u);
    auto client = pair.BindClient();
    proxy = std::make_unique<KxDAServiceProxy>();
  }
  void TearDown() override {
    // The proxy goes first, while the pair and the service still exist. Closing then needs the
    // server binding again, because the guard from SetUp ended with that method.
    proxy.reset();
    auto bind = pair.BindServer();
    service.Close();
  }

  // The body of the last message of `type` that went through the hub.
  std::string LastBody(uint32_t type) {
    // With no such message the result is an empty string, so a comparison fails instead of reading
    // past an empty list.
    auto bodies = pair.Bodies(type);
    return bodies.empty() ? std::string() : bodies.back();
  }

  // Declared first and therefore destroyed last: the service and the proxy both depend on the
  // frameworks it holds.
  kxtest::CommPair pair;
  FakeDAService service;
  std::unique_ptr<KxDAServiceProxy> proxy;
};

// A narrow string on the wire, as used for method names: a 32-bit length and then the bytes.
// "Test1" gives the length 5 and five bytes.
ByteBuilder& Name(ByteBuilder& b, const std::string& s) { return b.u32(static_cast<uint32_t>(s.size())).str(s); }
// The length prefix counts characters, not bytes, and an empty string is just the prefix 0.
ByteBuilder& Wide(ByteBuilder& b, const std::wstring& s) { return b.u32(static_cast<uint32_t>(s.size())).wstr(s); }

DAServiceConnect SampleHost() {
  DAServiceConnect h;
  h.hostname = L"dc1";
  h.port = 636;
  h.user = L"cn=admin";
  // The flag false marks the text as plain, so the constructor enciphers it; GetEncryptedPassword
  // then gives the form that travels.
  h.pass = KxBROVLEPassword(L"s3cret", false);
  return h;
}

// The two scopes differ, as do the two filters, so that fields swapped on the wire would be
// noticed. ContextBytes spells out the same values and has to be changed with this function.
DAServiceContext SampleContext() {
  DAServiceContext c;
  c.context = L"DC=ex";
  c.userScope = LCL_SUBTREE;
  c.groupScope = LCL_ONELEVEL;
  c.exclude = 1;
  c.level = 7;
  c.includeGroupUsers = 0;
  c.useCustomFilters = 1;
  c.userFilter = L"(u)";
  c.groupFilter = L"(g)";
  return c;
}

// Takes the record used in the call, because the expected bytes must hold the stored password of
// that very object. The helpers append to the builder given and return it, which is what allows
// the nested calls below.
ByteBuilder& HostBytes(ByteBuilder& b, const DAServiceConnect& h) {
  Wide(b, h.hostname).u16(h.port);
  Wide(b, h.user);
  return Wide(b, h.pass.GetEncryptedPassword());
}

ByteBuilder& ContextBytes(ByteBuilder& b) {
  // Written as literals rather than through the operators under test: 2 is LCL_SUBTREE and 1 is
  // LCL_ONELEVEL, then come exclude 1, level 7, includeGroupUsers 0 and useCustomFilters 1.
  Wide(b, L"DC=ex").u32(2).u32(1).u8(1).u32(7).u8(0).u8(1);
  Wide(b, L"(u)");
  return Wide(b, L"(g)");
}

// Pins the wire format. Each operation is called once through the proxy, and the request and reply
// bodies seen in transit are compared with bytes built by hand, so a change in field order or
// width fails here even if proxy and stub still agree with each other.
TEST_F(DAServiceRemoteTest, EveryOperationTravelsAsItsGoldenBytes) {
  // A non-zero service code, to show that it is passed to the caller unchanged and that the
  // outputs are still delivered with it.
  service.code = 0x11;
  service.status.lastStatus = DAS_DS_SYNCHRONIZE;
  service.status.lastSSStatus = LCL_STATUS_NONE;
  service.status.lastDSStatus = LCL_STATUS_AUTH;
  uint32_t* counters = &service.status.lastSSSyncTime;
  for (uint32_t i = 0; i < 16; ++i) counters[i] = 100 + i;
  service.depends = {DAS_CD_ROOT_SAME, DAS_CD_DEPENDS_ON_ROOT_USER};
  service.strings = {L"cn=a", L"cn=b"};
  const DAServiceConnect host = SampleHost();
  const DAServiceContext context = SampleContext();

  DASTestStatus status = TEST_SUCCESS;
  DASStatusData record;
  KxWString filtered;
  DASFilterStatusLcl filterStatus = LCL_FILTER_OK;
  DASContextDependencyList_wt depends;
  StringList_wt strings;

  ByteBuilder statusBytes;
  // The reply starts with the service's code 0x11. Then 1 is DAS_DS_SYNCHRONIZE, 0xFFFFFFFF is
  // LCL_STATUS_NONE (-1 as a signed 32-bit integer) and 2 is LCL_STATUS_AUTH.
  statusBytes.u32(0x11).u32(1).u32(0xFFFFFFFF).u32(2);
  // The values follow the wire order of the fields: lastSSSyncTime is 100, lastError 103 and
  // usersFilteredBadEmail 115.
  for (uint32_t i = 0; i < 16; ++i) statusBytes.u32(100 + i);
  // The helpers take a reference to a named builder, so each expected message has its own element.
  // The Case members are strings and keep a copy of the finished bytes.
  ByteBuilder b[16];
  struct Case {
    const char* method;
    std::function<KxErrorCode()> call;
    std::string request, reply;
  };
  // A request is the method name with its trailing 1 and then the inputs in parameter order; a
  // reply is the service's code and then the outputs. In the TestDependency reply, 0x11 is the
  // code, 3 is CONTEXT_FAIL, 2 is the count, and 7 and 2 are the two dependencies.
  const Case cases[] = {
      {"Test", [&] { return proxy->Test(host, context, status); },
       ContextBytes(HostBytes(Name(b[0], "Test1"), host)), b[1].u32(0x11).u32(2)},
      {"Reset", [&] { return proxy->Reset(L"srv", 389); }, Wide(Name(b[2], "Reset1"), L"srv").u16(389),
       b[3].u32(0x11)},
      {"Update", [&] { return proxy->Update(L"", 0); }, Wide(Name(b[4], "Update1"), L"").u16(0), b[5].u32(0x11)},
      {"GetStatus", [&] { return proxy->GetStatus(record); }, Name(b[6], "GetStatus1"), statusBytes},
      {"ApplyFilter",
       [&] { return proxy->ApplyFilter(L"a*", L"b", L"abc", LCL_REGEX, filtered, filterStatus); },
       Wide(Wide(Wide(Name(b[7], "ApplyFilter1"), L"a*"), L"b"), L"abc").u32(1),
       Wide(b[8].u32(0x11), L"filtered").u32(1)},  // the text before the status
      {"TestDependency", [&] { return proxy->TestDependency(host, context, {}, status, depends); },
       ContextBytes(HostBytes(Name(b[9], "TestDependency1"), host)).u32(0), b[10].u32(0x11).u32(3).u32(2).u32(7).u32(2)},
      {"Query", [&] { return proxy->Query(host, L"DC=ex", L"(q)", 10, 1, true, status, strings); },
       Wide(Wide(HostBytes(Name(b[11], "Query1"), host), L"DC=ex"), L"(q)").u32(10).u32(1).u8(1),
       Wide(Wide(b[12].u32(0x11).u32(0).u32(2), L"cn=a"), L"cn=b")},
      {"Find", [&] { return proxy->Find(host, L"DC=ex", L"(f)", L"bob", 0, 0, false, DAS_FIND_USER, status, strings); },
       Wide(Wide(Wide(HostBytes(Name(b[13], "Find1"), host), L"DC=ex"), L"(f)"), L"bob").u32(0).u32(0).u8(0).u32(3),
       Wide(Wide(b[14].u32(0x11).u32(1).u32(2), L"cn=a"), L"cn=b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Both logs are emptied before each call, so the checks below see this operation alone and
    // would notice a call that reached the service twice.
    service.Clear();
    pair.ClearLog();
    EXPECT_EQ(c.call(), 0x11u);
    EXPECT_EQ(service.Calls(), std::vector<std::string>{c.method});
    EXPECT_EQ(LastBody(KxMessage::METHOD), c.request);
    EXPECT_EQ(LastBody(KxMessage::METHOD_RETURN), c.reply);
  }
  // What the service received and what the caller got.
  EXPECT_EQ(service.searchType, DAS_FIND_USER);
  // Find ran last, so these are its arguments. The 10, 1 and true given to Query were overwritten
  // and are checked only in the request bytes.
  EXPECT_EQ(service.paging, (std::vector<unsigned>{0, 0, 0}));
  EXPECT_EQ(service.filterType, LCL_REGEX);
  // Test and TestDependency both store a context; this is the one from TestDependency, the later
  // call.
  EXPECT_EQ(service.context.level, 7u);
  EXPECT_EQ(service.context.groupFilter, L"(g)");
  EXPECT_EQ(record.lastDSStatus, LCL_STATUS_AUTH);
  EXPECT_EQ(record.usersFilteredBadEmail, 115u);
  EXPECT_EQ(filtered, L"filtered");
  EXPECT_EQ(filterStatus, LCL_FILTER_ERROR);
  EXPECT_EQ(depends, service.depends);
  // The variable is shared by four operations and holds what Find, the last of them, returned.
  EXPECT_EQ(status, CONNECT_FAIL);
  EXPECT_EQ(strings, service.strings);
}

// Checks that an output list is replaced rather than appended to or merged, when the answer is
// empty and when it is shorter than what the caller passed in.
TEST_F(DAServiceRemoteTest, ListsAreReplacedByWhatComesBack) {
  DASTestStatus status = DAS_ERROR;
  DASContextDependencyList_wt depends = {DAS_CD_ROOT_SAME, DAS_CD_ROOT_SAME};
  // The fake's list is still empty here, so the two elements in the caller's list have to
  // disappear.
  EXPECT_EQ(proxy->TestDependency(SampleHost(), SampleContext(), {}, status, depends), 0u);
  EXPECT_TRUE(depends.empty());
  EXPECT_TRUE(service.contexts.empty());

  service.strings = {L"one", L"two"};
  // Five elements against the two that come back: a reader that only overwrote the front would
  // leave "3", "4" and "5" behind.
  StringList_wt strings = {L"1", L"2", L"3", L"4", L"5"};
  EXPECT_EQ(proxy->Query(SampleHost(), L"", L"", 0, 0, false, status, strings), 0u);
  EXPECT_EQ(strings, service.strings);

  // Contexts arrive whole, in order.
  DASContextList_wt contexts(3, SampleContext());
  // Only the last element differs from the others, which shows that the order is kept and that the
  // elements are not copies of the first.
  contexts[2].context = L"OU=last";
  service.depends = {DAS_CD_NO_DEPENDENCY, DAS_CD_ROOT_DEPENDS_ON_GROUP, DAS_CD_ROOT_SAME};
  EXPECT_EQ(proxy->TestDependency(SampleHost(), SampleContext(), contexts, status, depends), 0u);
  ASSERT_EQ(service.contexts.size(), 3u);
  EXPECT_EQ(service.contexts[2].context, L"OU=last");
  EXPECT_EQ(service.contexts[0].userFilter, L"(u)");
  EXPECT_EQ(depends, service.depends);
}

// The stored form must survive the trip unchanged. If the receiving side enciphered it again, the
// first comparison would fail and Decrypt would not give back the original text.
TEST_F(DAServiceRemoteTest, PasswordArrivesInItsStoredForm) {
  DASTestStatus status;
  const DAServiceConnect host = SampleHost();
  ASSERT_EQ(proxy->Test(host, SampleContext(), status), 0u);
  EXPECT_EQ(service.host.pass.GetEncryptedPassword(), host.pass.GetEncryptedPassword());
  EXPECT_NE(service.host.pass.GetEncryptedPassword(), L"s3cret");
  EXPECT_EQ(service.host.pass.Decrypt(), L"s3cret");  // kept as stored, so it deciphers
  EXPECT_EQ(LastBody(KxMessage::METHOD).find("s3cret"), std::string::npos);
  EXPECT_EQ(service.host.hostname, L"dc1");
  EXPECT_EQ(service.host.port, 636);
}

// Covers the requests that the stub leaves to Handle: an unknown method name, a message that is
// not a call, and the version query. None of them may reach one of the eight operations.
TEST_F(DAServiceRemoteTest, FrameMessagesAndUnknownNamesAreAnswered) {
  // An unknown name: the single value, and the operation's outputs untouched.
  KxMessage request(KxMessage::METHOD, 0), reply;
  // Matching is exact, so this name does not find the entry for "Test1" although only its last
  // character differs.
  request << "Test2";
  EXPECT_EQ(proxy->Send(request, reply), ERR_COMMF_METHOD_NOT_FOUND);
  EXPECT_EQ(LastBody(KxMessage::METHOD_RETURN), std::string(ByteBuilder().u32(ERR_COMMF_METHOD_NOT_FOUND)));

  KxMessage wrongType(KxMessage::METHOD_RETURN, 0), answer;
  // A return message sent as if it were a request; Receive checks the type before it reads a name.
  EXPECT_EQ(proxy->Send(wrongType, answer), ERR_COMMF_INVALID_MESSAGE);
  int version = 0;
  EXPECT_EQ(proxy->GetVersion(version), 0u);
  EXPECT_EQ(version, 5);
  // Two values, the code 0 and the version 5, in the same layout as the replies of the eight
  // operations.
  EXPECT_EQ(LastBody(KxMessage::METHOD_RETURN), std::string(ByteBuilder().u32(0).u32(5)));
  EXPECT_EQ(proxy->GetProxyVersion(), 5);
  EXPECT_TRUE(service.Calls().empty());
}

// A service under the same name that knows none of the eight operations.
class KxNamelessBase : public KxService {
 public:
  // The same name as the real service, so that the existing proxy's calls are delivered here.
  static KxString GetServiceName() { return KXDASERVICE_NAME; }
  KxString GetName() override { return GetServiceName(); }
};
// Supplies only what KxService itself requires. A call for a directory operation finds no handler
// and is refused.
class NamelessService : public KxServiceImpl<KxNamelessBase> {
 public:
  void PrintSelf(std::ostream&, PrintSelfLevel) override {}
  KxErrorCode GetVersion(int& version) override {
    version = 5;
    return 0;
  }
};

// Failure of the exchange as the caller sees it: the code says so, and each output keeps the value
// it had. The outputs therefore start with values that a successful reply would have replaced.
TEST_F(DAServiceRemoteTest, UnknownMethodLeavesTheOutputsUntouched) {
  auto bind = pair.BindServer();
  // The fake has to be closed first, since the second service opens under the same name in the
  // same framework.
  service.Close();
  NamelessService other;
  ASSERT_EQ(other.Open(), 0u);
  StringList_wt strings = {L"kept"};
  DASTestStatus status = DAS_ERROR;
  DASContextDependencyList_wt depends = {DAS_CD_ROOT_SAME};
  EXPECT_EQ(proxy->Query(SampleHost(), L"", L"", 0, 0, false, status, strings), ERR_COMMF_METHOD_NOT_FOUND);
  EXPECT_EQ(proxy->TestDependency(SampleHost(), SampleContext(), {}, status, depends), ERR_COMMF_METHOD_NOT_FOUND);
  EXPECT_EQ(strings, StringList_wt{L"kept"});
  EXPECT_EQ(depends, DASContextDependencyList_wt{DAS_CD_ROOT_SAME});
  EXPECT_EQ(status, DAS_ERROR);
  EXPECT_EQ(LastBody(KxMessage::METHOD_RETURN), std::string(ByteBuilder().u32(ERR_COMMF_METHOD_NOT_FOUND)));
  other.Close();
  // Reopened so that TearDown finds the service in the state in which SetUp left it.
  ASSERT_EQ(service.Open(), 0u);
}

TEST_F(DAServiceRemoteTest, HostileCountsAreRefusedBeforeAnythingIsAllocated) {
  // A context count of 0xFFFFFFFF: answered without calling the service.
  ByteBuilder body;
  Name(body, "TestDependency1");
  HostBytes(body, SampleHost());
  // The rest of the request is well formed, so the count is the only reason to refuse it. No bytes
  // follow it, while each context would need at least 27.
  ContextBytes(body).u32(0xFFFFFFFF);
  KxMessage request(KxMessage::METHOD, 0), reply;
  // The body is put in as raw bytes, because the writing operators could only produce a count that
  // matches a real list.
  request.WriteBytes(body.bytes().data(), body.size());
  EXPECT_EQ(proxy->Send(request, reply), ERR_COMMF_INVALID_MESSAGE);
  EXPECT_TRUE(service.Calls().empty());

  // A truncated request the same way.
  ByteBuilder cut;
  // The host name claims five characters and the message ends there, with no characters and no
  // port.
  Name(cut, "Update1").u32(5);
  KxMessage shortRequest(KxMessage::METHOD, 0), shortReply;
  shortRequest.WriteBytes(cut.bytes().data(), cut.size());
  EXPECT_EQ(proxy->Send(shortRequest, shortReply), ERR_COMMF_INVALID_MESSAGE);
  EXPECT_TRUE(service.Calls().empty());
}

// The proxy's side of a hostile reply: a list count larger than the reply.
TEST(DAServiceRecordsTest, ReadsCheckCountsAgainstTheBytesLeft) {
  struct Case {
    const char* what;
    std::function<void(KxCommStream&)> read;
  };
  const Case cases[] = {
      {"strings", [](KxCommStream& s) { StringList_wt v; s >> v; }},
      {"contexts", [](KxCommStream& s) { DASContextList_wt v; s >> v; }},
      {"dependencies", [](KxCommStream& s) { DASContextDependencyList_wt v; s >> v; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Eight bytes in all: after the count only four are left, enough for one element at most in
    // the list with the smallest minimum.
    const std::string bytes = ByteBuilder().u32(0xFFFFFFFF).u32(0);
    KxCommStream s(bytes.data(), bytes.size());
    try {
      c.read(s);
      FAIL() << "read a hostile count";
    } catch (const KxCommException& e) {
      EXPECT_EQ(e.GetCode(), ERR_COMMF_INVALID_MESSAGE);
    }
  }
  // Sizes equal what is written.
  KxCommStream out;
  const DAServiceConnect host = SampleHost();
  const DAServiceContext context = SampleContext();
  const DASStatusData status;
  const StringList_wt strings = {L"a", L"bc"};
  // The replies are given their size from GetSize before they are filled, so the sizes have to
  // match the operators exactly, including the 76 bytes of the status record and the length prefix
  // of each string.
  out << host << context << status << strings;
  EXPECT_EQ(out.Buffer().size(), GetSize(host) + GetSize(context) + GetSize(status) + GetSize(strings));
}

}  // namespace
