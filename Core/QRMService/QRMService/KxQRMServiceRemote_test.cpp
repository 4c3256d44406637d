/*
 * Runs the real proxy against a fake service over an in-process pair of endpoints and checks
 * calls, message names, retries, concurrency and callbacks. The fixture opens the service before a
 * test makes its proxy, and closes it after the test's locals are gone. The fake records what
 * reaches it, and the tests compare that with what they sent and got back. Framework threads
 * change much of this state, so the tests read it under its lock or poll with WaitFor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "CommPair.h"
#include "KxQRMServiceBase.h"
#include "KxQRMServiceProxy.h"
#include "KxServiceImpl.h"
#include "WaitFor.h"

namespace {

// Reads what framework threads change, under the lock they change it with.
template <class F>
auto Locked(KxCriticalSection& lock, F f) {
  // The result is returned by value, so nothing the caller receives still refers to guarded state
  // once the lock is released.
  kstr::Lock<KxCriticalSection> hold(lock);
  return f();
}

using std::chrono::milliseconds;
namespace M = KxQRMServiceMethods;

// Answers every method with canned results and the code it is told; keeps
// the last request of each kind and the keys registered, in order.
class FakeQRMService : public KxServiceImpl<KxQRMServiceBase> {
 public:
  FakeQRMService() {
    http.m_lookupCode = 1;
    http.m_disposition = 2;
    // Needs more than 16 bits, so a category cut to the 16-bit width of the dynamic results would
    // be noticed.
    http.m_category = 0x10203;
    http.m_blockMessage = L"block";
    http.m_keyword = L"kw";
    http.m_cacheCode = 3;
    http.m_cacheTime = 60;
    http.m_detail = L"detail";
    port.m_lookupCode = 7;
    port.m_disposition = 8;
    port.m_logRequest = 1;
    port.m_cacheTime = 99;
    // Fits in 16 bits only when unsigned, since a signed 16-bit number stops at 32767.
    v8.v6result.m_category = 65000;
    v8.v6result.m_user = L"resolved";
    v8.v6result.m_roleId = 12;
    v8.cloudAppResult.m_cloudAppId = -1;
    v8.cloudAppResult.m_cloudAppName = L"app";
    v8.cloudAppResult.m_cloudAppIsSanctionedApp = true;
    embedded.m_cloudAppId = 44;
    embedded.m_cloudAppTypeName = L"embedded";
    categories = {3, 0, 0xFFFFFFFF};
  }

  void PrintSelf(std::ostream&, PrintSelfLevel) override {}
  KxErrorCode GetVersion(int& version) override {
    version = 6;
    return 0;
  }

  KxErrorCode HttpLookup(const KxFSHttpRequest& r, KxFSHttpResult& out) override { return Http("HttpLookup", r, out); }
  KxErrorCode HttpLookupAndLog(const KxFSHttpRequest& r, KxFSHttpResult& out) override {
    return Http("HttpLookupAndLog", r, out);
  }
  KxErrorCode HttpLog(const KxFSHttpLogRequest& r) override {
    Called("HttpLog");
    httpLogRequest = r;
    return code;
  }
  KxErrorCode PortLookup(const KxFSPortRequest& r, KxFSPortResult& out) override { return Port("PortLookup", r, out); }
  KxErrorCode PortLookupAndLog(const KxFSPortRequest& r, KxFSPortResult& out) override {
    return Port("PortLookupAndLog", r, out);
  }
  KxErrorCode PortLog(const KxFSPortLogRequest& r) override {
    Called("PortLog");
    portLogRequest = r;
    return code;
  }
  // Answers with the v6result part of the same canned record that the V8 lookup returns whole.
  KxErrorCode DynamicHttpLookupV6(const KxFSDynamicHttpV6Request& r, KxFSDynamicHttpV6Result& out) override {
    Called("DynamicHttpLookupV6");
    dynamicRequest = r;
    out = v8.v6result;
    return code;
  }
  KxErrorCode URLCategoryLookup(const KxWString& u, const KxInetAddress& a, std::vector<unsigned int>& out) override {
    Called("URLCategoryLookup");
    url = u;
    address = a;
    out = categories;
    return code;
  }
  KxErrorCode URLCategoryLookupWithRole(const KxWString& u, const KxInetAddress& a, const unsigned int& r,
                                        std::vector<unsigned int>& out) override {
    Called("URLCategoryLookupWithRole");
    url = u;
    address = a;
    role = r;
    out = categories;
    return code;
  }
  KxErrorCode DynamicHttpLookupV8(const KxFSDynamicHttpV6Request& r, KxFSDynamicHttpV8Result& out) override {
    Called("DynamicHttpLookupV8");
    dynamicRequest = r;
    out = v8;
    return code;
  }
  KxErrorCode URLCloudAppLookup(const KxWString& u, const KxInetAddress& a, KxFSURLCLoudAppLookupResponse& out,
                                KxFSURLCLoudAppLookupResponse& embeddedOut) override {
    Called("URLCloudAppLookup");
    url = u;
    address = a;
    out = v8.cloudAppResult;
    embeddedOut = embedded;
    return code;
  }

  // The key is noted in the order of arrival, and the inner block releases the mutex before the
  // base class registers, so the base's own locking never runs under it.
  KxErrorCode RegisterCallback(const KxWString& key, KxCallback* cb) override {
    {
      std::lock_guard<std::mutex> g(mutex);
      registeredKeys.push_back(key);
    }
    return KxServiceImpl<KxQRMServiceBase>::RegisterCallback(key, cb);
  }

  // Returns a copy made under the mutex, so a test can compare it while framework threads add
  // further calls.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mutex);
    return calls;
  }
  std::vector<KxWString> RegisteredKeys() {
    std::lock_guard<std::mutex> g(mutex);
    return registeredKeys;
  }
  // Forgets only the calls and keys; the last requests and the canned results stay as they were.
  void ClearRecords() {
    std::lock_guard<std::mutex> g(mutex);
    calls.clear();
    registeredKeys.clear();
  }

  // Atomic because a test sets it on its own thread while service threads read it.
  std::atomic<KxErrorCode> code{0};
  // Read without a lock, so set it before the calls start and clear it after they have ended.
  std::function<void(const KxFSHttpRequest&)> onHttp;  // runs before an HTTP lookup answers
  KxFSHttpResult http;
  KxFSPortResult port;
  KxFSDynamicHttpV8Result v8;
  KxFSURLCLoudAppLookupResponse embedded;
  std::vector<unsigned int> categories;
  KxFSHttpRequest httpRequest;
  KxFSHttpLogRequest httpLogRequest;
  KxFSPortRequest portRequest;
  KxFSPortLogRequest portLogRequest;
  KxFSDynamicHttpV6Request dynamicRequest;
  KxWString url;
  KxInetAddress address;
  unsigned int role = 0;

 private:
  void Called(const char* name) {
    std::lock_guard<std::mutex> g(mutex);
    calls.push_back(name);
  }
  // The hook runs without the mutex held. Under the mutex, a second call would stop in Called and
  // two calls could never wait in the hook together. The request is then stored under the mutex
  // because overlapping calls may reach this point at once.
  KxErrorCode Http(const char* name, const KxFSHttpRequest& r, KxFSHttpResult& out) {
    Called(name);
    if (onHttp) onHttp(r);
    out = http;
    out.m_cacheCode = r.m_serviceType;  // ties each reply to its request
    std::lock_guard<std::mutex> g(mutex);
    httpRequest = r;
    return code;
  }
  KxErrorCode Port(const char* name, const KxFSPortRequest& r, KxFSPortResult& out) {
    Called(name);
    portRequest = r;
    out = port;
    return code;
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<KxWString> registeredKeys;
};

// The counter is atomic because Execute may run on a framework thread while the test polls it.
class Recorder : public KxCallback {
 public:
  void Execute() override { ++runs; }
  std::atomic<int> runs{0};
};

using kxtest::WaitFor;

// Members are destroyed in reverse order, so pair, declared first, outlives the service that
// communicates through it.
class QRMRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KxCommParameters p;
    p.SetMethodTimeoutMillis(2000);
    p.SetClientConnectionRetrySleepTime(1);
    pair.SetCommParameters(p);
    auto bind = pair.BindServer();
    // A fatal failure here makes the test framework skip the test body, so no test runs against a
    // service that did not open.
    ASSERT_EQ(service.Open(), 0u);
  }
  void TearDown() override {
    // The binding made in SetUp ended with that function, so closing the service needs a new one.
    // The proxies are locals of the test bodies and are already destroyed by now.
    auto bind = pair.BindServer();
    service.Close();
  }
  // The client binding lasts until the proxy has been constructed and ends on return.
  std::unique_ptr<KxQRMServiceProxy> MakeProxy() {
    auto bind = pair.BindClient();
    return std::make_unique<KxQRMServiceProxy>();
  }

  kxtest::CommPair pair;
  FakeQRMService service;
};

// The service type 5 matters beyond the request, because the fake sends it back as m_cacheCode.
KxFSHttpRequest SampleHttp() {
  KxFSHttpRequest r;
  r.m_serviceType = 5;
  r.m_sourceAddress = 0x0A000001;
  r.m_destAddress = 0xC0A80101;
  r.m_url = L"http://example.com/a?b=c";
  r.m_user = L"user";
  r.m_userAgent = L"agent";
  r.m_language = L"en";
  return r;
}

// Mixes an IPv6 source with an IPv4 destination, and leaves the agent and language empty so that
// empty texts travel too.
KxFSDynamicHttpV6Request SampleDynamic() {
  KxFSDynamicHttpV6Request r;
  r.m_serviceType = 2;
  r.m_sourceAddress = KxInetAddress("2001:db8::5", 0);
  r.m_destAddress = KxInetAddress("10.9.8.7", 80);
  r.m_url = L"http://v6.example/";
  r.m_user = L"u6";
  return r;
}

TEST_F(QRMRemoteTest, EveryMethodRoundTripsWithItsRecordsAndTheServiceCode) {
  auto proxy = MakeProxy();
  const KxFSHttpRequest http = SampleHttp();
  KxFSHttpLogRequest httpLog;
  httpLog.m_time = 1700000000;
  httpLog.m_url = L"http://logged/";
  httpLog.m_bytesReceived = 1234;
  httpLog.m_keyword = L"k";
  KxFSPortRequest port;
  port.m_port = 21;
  // A negative value shows that the signed 16-bit field keeps its sign.
  port.m_protocolId = -1;
  port.m_destAddress = 0x01020304;
  KxFSPortLogRequest portLog;
  portLog.m_port = 25;
  portLog.m_protocolName = L"SMTP";
  portLog.m_user = L"mailer";
  const KxFSDynamicHttpV6Request dynamic = SampleDynamic();
  const KxInetAddress where("192.0.2.7", 0);

  // The functions capture the surrounding locals by reference, so the inputs and outputs must be
  // declared before the table and outlive it, and resetting an output between cases is seen by the
  // next call.
  struct Case {
    const char* method;
    std::function<KxErrorCode()> call;
    std::function<void()> check;  // what the service received and the caller got
  };
  KxFSHttpResult httpOut;
  KxFSPortResult portOut;
  KxFSDynamicHttpV6Result v6Out;
  KxFSDynamicHttpV8Result v8Out;
  std::vector<unsigned int> cats = {9, 9, 9, 9, 9};  // more than will come back
  KxFSURLCLoudAppLookupResponse appOut, embeddedOut;
  auto expectHttp = [&] {
    EXPECT_EQ(service.httpRequest, http);
    // The fake replaces its canned m_cacheCode of 3 with the request's service type, so the
    // expected record has to carry 5 there.
    KxFSHttpResult expected = service.http;
    expected.m_cacheCode = http.m_serviceType;
    EXPECT_EQ(httpOut, expected);
  };
  const Case cases[] = {
      {"HttpLookup", [&] { return proxy->HttpLookup(http, httpOut); }, expectHttp},
      {"HttpLookupAndLog", [&] { return proxy->HttpLookupAndLog(http, httpOut); }, expectHttp},
      {"HttpLog", [&] { return proxy->HttpLog(httpLog); }, [&] { EXPECT_EQ(service.httpLogRequest, httpLog); }},
      {"PortLookup", [&] { return proxy->PortLookup(port, portOut); },
       [&] {
         EXPECT_EQ(service.portRequest, port);
         EXPECT_EQ(portOut, service.port);
       }},
      {"PortLookupAndLog", [&] { return proxy->PortLookupAndLog(port, portOut); },
       [&] {
         EXPECT_EQ(service.portRequest, port);
         EXPECT_EQ(portOut, service.port);
       }},
      {"PortLog", [&] { return proxy->PortLog(portLog); }, [&] { EXPECT_EQ(service.portLogRequest, portLog); }},
      {"DynamicHttpLookupV6", [&] { return proxy->DynamicHttpLookupV6(dynamic, v6Out); },
       [&] {
         EXPECT_EQ(service.dynamicRequest, dynamic);
         EXPECT_EQ(v6Out, service.v8.v6result);
       }},
      {"URLCategoryLookup", [&] { return proxy->URLCategoryLookup(L"http://cat/", where, cats); },
       [&] {
         EXPECT_EQ(service.url, L"http://cat/");
         EXPECT_EQ(service.address, where);
         EXPECT_EQ(cats, service.categories);
       }},
      {"URLCategoryLookupWithRole", [&] { return proxy->URLCategoryLookupWithRole(L"http://r/", where, 4000000000u, cats); },
       [&] {
         EXPECT_EQ(service.url, L"http://r/");
         // Above 2147483647, so a role that passed through a signed 32-bit number would stand out.
         EXPECT_EQ(service.role, 4000000000u);
         EXPECT_EQ(cats, service.categories);
       }},
      {"DynamicHttpLookupV8", [&] { return proxy->DynamicHttpLookupV8(dynamic, v8Out); },
       [&] {
         EXPECT_EQ(service.dynamicRequest, dynamic);
         EXPECT_EQ(v8Out, service.v8);
       }},
      {"URLCloudAppLookup", [&] { return proxy->URLCloudAppLookup(L"http://app/", where, appOut, embeddedOut); },
       [&] {
         EXPECT_EQ(service.address, where);
         EXPECT_EQ(appOut, service.v8.cloudAppResult);
         EXPECT_EQ(embeddedOut, service.embedded);
       }},
  };
  // A failing service method still sends its complete results.
  for (KxErrorCode code : {KxErrorCode(0), KxErrorCode(0x11223344)}) {
    // The second code has four different bytes, so a wrong byte order or a cut value would show.
    service.code = code;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " code " + std::to_string(code));
      // Several cases share an output, HttpLookup and HttpLookupAndLog for instance, so each is
      // reset here; otherwise an earlier answer could satisfy a later check.
      httpOut = KxFSHttpResult();
      portOut = KxFSPortResult();
      v6Out = KxFSDynamicHttpV6Result();
      v8Out = KxFSDynamicHttpV8Result();
      cats.assign(5, 9);
      service.ClearRecords();
      EXPECT_EQ(c.call(), code);
      // Exactly one entry shows both that the call reached the right method, not its logging
      // neighbour, and that it was not sent twice.
      EXPECT_EQ(service.Calls(), std::vector<std::string>{c.method});
      c.check();
    }
  }
}

// Builds the messages by hand and passes them to Send, because the proxy's own methods offer no
// way to send a wrong name.
TEST_F(QRMRemoteTest, MethodNamesAreMatchedExactly) {
  auto proxy = MakeProxy();
  // A non-zero code lets the test tell the service's answer from the 0 that Send returns for a
  // completed exchange.
  service.code = 0x11000001;
  const KxFSHttpRequest http;
  const KxFSDynamicHttpV6Request dynamic;
  const KxInetAddress where;
  // The name is what travels in the message and the method is what the fake records. The wire name
  // has an extra 1 at the end, so DynamicHttpLookupV6 travels as DynamicHttpLookupV61.
  struct Case {
    const char* name;
    const char* method;
    std::function<void(KxMessage&)> body;
  };
  const Case cases[] = {
      {"HttpLookup1", "HttpLookup", [&](KxMessage& m) { m << http; }},
      {"HttpLookupAndLog1", "HttpLookupAndLog", [&](KxMessage& m) { m << http; }},
      {"HttpLog1", "HttpLog", [&](KxMessage& m) { m << KxFSHttpLogRequest(); }},
      {"PortLookup1", "PortLookup", [&](KxMessage& m) { m << KxFSPortRequest(); }},
      {"PortLookupAndLog1", "PortLookupAndLog", [&](KxMessage& m) { m << KxFSPortRequest(); }},
      {"PortLog1", "PortLog", [&](KxMessage& m) { m << KxFSPortLogRequest(); }},
      {"DynamicHttpLookupV61", "DynamicHttpLookupV6", [&](KxMessage& m) { m << dynamic; }},
      {"URLCategoryLookup1", "URLCategoryLookup", [&](KxMessage& m) { m << KxWString(L"u") << where; }},
      {"URLCategoryLookupWithRole1", "URLCategoryLookupWithRole",
       [&](KxMessage& m) { m << KxWString(L"u") << where << uint32_t(3); }},
      {"DynamicHttpLookupV81", "DynamicHttpLookupV8", [&](KxMessage& m) { m << dynamic; }},
      {"URLCloudAppLookup1", "URLCloudAppLookup", [&](KxMessage& m) { m << KxWString(L"u") << where; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string exact = c.name;
    std::string lower = exact;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // Five spellings of each name: for HttpLookup1 these are the exact one, httplookup1,
    // HttpLookup11, one with a trailing space, and HttpLookup. The last is the plain method name,
    // which must be refused as well.
    for (const std::string& name : {exact, lower, exact + "1", exact + " ", exact.substr(0, exact.size() - 1)}) {
      service.ClearRecords();
      KxMessage request(KxMessage::METHOD, 0), reply;
      // The name goes in ahead of the arguments, which the body then appends in the order the
      // proxy's method passes them.
      request << name.c_str();
      c.body(request);
      // Two codes are in play: the return value covers the exchange, while the service's own code
      // is the first number in the reply.
      KxErrorCode code = proxy->Send(request, reply);
      if (name == exact) {
        EXPECT_EQ(code, 0u);  // the service's own code follows in the reply
        uint32_t serviceCode = 0;
        reply >> serviceCode;
        EXPECT_EQ(serviceCode, 0x11000001u);
        EXPECT_EQ(service.Calls(), std::vector<std::string>{c.method});
      } else {
        EXPECT_EQ(code, ERR_COMMF_METHOD_NOT_FOUND) << name;
        EXPECT_TRUE(service.Calls().empty());
      }
    }
  }
}

// Sends message types other than method calls. The two that only make sense as answers or
// notifications are refused, the rest are accepted, and none may reach a service method.
TEST_F(QRMRemoteTest, FrameMessagesAreAnswered) {
  auto proxy = MakeProxy();
  struct Case {
    uint32_t type;
    KxErrorCode expect;
  };
  const Case cases[] = {{KxMessage::METHOD_RETURN, ERR_COMMF_INVALID_MESSAGE},
                        {KxMessage::CALLBACK_INVOKED, ERR_COMMF_INVALID_MESSAGE},
                        {KxMessage::CALLBACK_REREGISTER, 0},
                        {KxMessage::STATUS, 0},
                        {KxMessage::RELOAD, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    KxMessage request(static_cast<KxMessage::KxMessageType>(c.type), 4), reply;
    // Only the re-registration carries a body here, a single zero; the others are sent empty.
    if (c.type == KxMessage::CALLBACK_REREGISTER) request << uint32_t(0);
    EXPECT_EQ(proxy->Send(request, reply), c.expect);
  }
  int version = 0;
  EXPECT_EQ(proxy->GetVersion(version), 0u);
  // This 6 comes from the fake's GetVersion, whereas GetProxyVersion returns a constant of the
  // proxy itself.
  EXPECT_EQ(version, 6);
  EXPECT_EQ(proxy->GetProxyVersion(), 6);
  EXPECT_TRUE(service.Calls().empty());
}

TEST_F(QRMRemoteTest, UnansweredCallIsTriedThreeTimesAndReported) {
  KxCommParameters p;
  p.SetClientConnectionRetryTimes(3);
  p.SetClientConnectionRetrySleepTime(10);
  p.SetMethodTimeout(1);
  // Set before the proxy is made, so that it works with these retry and time-out values and not
  // with those from SetUp.
  pair.SetCommParameters(p);
  auto proxy = MakeProxy();
  pair.DropReplies(1000);
  // Emptied just before the call, so the count of METHOD messages below covers this call's
  // attempts alone.
  pair.ClearLog();
  KxFSHttpResult out;
  // A marker text that shows whether the failed call wrote to its result.
  out.m_detail = L"untouched";
  testing::internal::CaptureStderr();
  EXPECT_EQ(proxy->HttpLookup(SampleHttp(), out), ERR_COMMF_RESPONSE_TIMED_OUT);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.m_detail, L"untouched");
  EXPECT_EQ(pair.Count(KxMessage::METHOD), 3);

  std::vector<std::string> failed;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Failed", 0) == 0) failed.push_back(line);
  ASSERT_EQ(failed.size(), 4u) << err;
  for (int i = 0; i < 3; ++i) {
    // The attempts are numbered from 1 in the text, while the index starts at 0.
    EXPECT_EQ(failed[i].rfind("Failed " + std::to_string(i + 1) +
                                  " times to send and receive BROVLE message, from: ",
                              0),
              0u);
    EXPECT_NE(failed[i].find("error: " + std::to_string(ERR_COMMF_RESPONSE_TIMED_OUT) + " will sleep 10 milliseconds ..."),
              std::string::npos);
  }
  const std::string last = "Failed to send and receive BROVLE message after retried 3 times";
  EXPECT_EQ(failed[3], last);

  // The reply to the last attempt arriving now is dropped.
  KxMessage late(KxMessage::METHOD_RETURN, 4);
  // Carries the id of the last message sent, so it looks like the reply that call was waiting for.
  // With no one waiting any more, Receive reports the time-out code.
  late.SetId(proxy->m_messageId);
  late << uint32_t(0);
  EXPECT_EQ(proxy->Receive(late), ERR_COMMF_RESPONSE_TIMED_OUT);
  // The timed-out call has removed its entry and the late reply has not added one, so nothing
  // piles up.
  EXPECT_TRUE(proxy->m_responseMap.empty());
}

TEST_F(QRMRemoteTest, ConcurrentCallsGetConsecutiveIdsAndTheirOwnReplies) {
  auto proxy = MakeProxy();
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  service.onHttp = [&](const KxFSHttpRequest&) {  // hold each call until both are in the service
    std::unique_lock<std::mutex> lk(m);
    ++inside;
    cv.notify_all();
    // The wait ends after 1000 ms even if the second call never comes, which is below the 2000 ms
    // method time-out, so a lone call is still answered and the test cannot hang here.
    cv.wait_for(lk, milliseconds(1000), [&] { return inside >= 2; });
  };
  // m_messageId holds the last id used, so the next call gets one more. Starting from 4, the two
  // calls take 5 and 6, and the final check expects 5 + 1.
  const uint32_t firstId = proxy->m_messageId + 1;
  KxFSHttpResult a, b;
  // Starting at 1 means that a thread which never stored its code fails the checks for 0.
  KxErrorCode codeA = 1, codeB = 1;
  std::thread ta([&] {
    KxFSHttpRequest r = SampleHttp();
    // Comes back as m_cacheCode, so replies delivered to the wrong caller would swap 100 and 200.
    r.m_serviceType = 100;
    codeA = proxy->HttpLookup(r, a);
  });
  std::thread tb([&] {
    KxFSHttpRequest r = SampleHttp();
    r.m_serviceType = 200;
    codeB = proxy->HttpLookup(r, b);
  });
  ta.join();
  tb.join();
  EXPECT_EQ(inside, 2);
  EXPECT_EQ(codeA, 0u);
  EXPECT_EQ(codeB, 0u);
  EXPECT_EQ(a.m_cacheCode, 100u);
  EXPECT_EQ(b.m_cacheCode, 200u);
  EXPECT_EQ(proxy->m_messageId, firstId + 1);  // ids firstId and firstId + 1, one each
  // The hook refers to locals of this test, while the service belongs to the fixture and outlives
  // them.
  service.onHttp = nullptr;
}

TEST_F(QRMRemoteTest, RemoteCallbackRegistrationPerHolder) {
  auto proxy = MakeProxy();
  Recorder a, b, c;
  ASSERT_EQ(proxy->RegisterCallback(L"C", &c), 0u);
  ASSERT_EQ(proxy->RegisterCallback(L"A", &a), 0u);
  ASSERT_EQ(proxy->RegisterCallback(L"B", &b), 0u);
  const KxObjectAddress holder = proxy->m_proxyAddress;
  // The repeated registrations go straight to the service's stub, because the proxy sends only one
  // registration per key.
  auto& stub = service.m_stub;
  // The same holder registering the same key again holds one remote callback.
  EXPECT_EQ(stub.RegisterCallback(L"A", holder), 0u);
  EXPECT_EQ(stub.RegisterCallback(L"A", holder), 0u);
  EXPECT_EQ(Locked(stub.m_callbackLock, [&] { return stub.m_callbacks.count(L"A"); }), 1u);
  // Sources are counted per holder and not per key, so three keys from one proxy still make one.
  EXPECT_EQ(Locked(stub.m_callbackLock, [&] { return stub.m_callbackSources.size(); }), 1u);
  // Losing the holder drops its three keys and its one watched object.
  pair.InjectServerStatus(holder, KxRemoteObject::OBJECT_LOST);
  // The loss is handled on a framework thread, hence the polling. Both containers are checked
  // under one hold of the lock, so they are seen in the same state.
  ASSERT_TRUE(WaitFor([&] {
    kstr::Lock<KxCriticalSection> lock(stub.m_callbackLock);
    return stub.m_callbacks.empty() && stub.m_callbackSources.empty();
  }));
  EXPECT_TRUE(Locked(service.m_callbackLock, [&] { return service.m_callbacks.empty(); }));
  // The recorders are declared after the proxy and so are destroyed before it; they must be taken
  // off while they still exist.
  proxy->DeregisterCallback(L"A", &a);
  proxy->DeregisterCallback(L"B", &b);
  proxy->DeregisterCallback(L"C", &c);
}

// The first local callback for a key causes the remote registration and the removal of the last
// one cancels it; those in between stay local.
TEST_F(QRMRemoteTest, LocalCallbacksShareOneRegistrationPerKey) {
  auto proxy = MakeProxy();
  Recorder first, second;
  pair.ClearLog();
  EXPECT_EQ(proxy->RegisterCallback(L"K", &first), 0u);
  EXPECT_EQ(proxy->RegisterCallback(L"K", &second), 0u);
  EXPECT_EQ(pair.Count(KxMessage::CALLBACK_REGISTER), 1);
  EXPECT_EQ(proxy->DeregisterCallback(L"K", &first), 0u);
  // The second recorder still needs the key, so nothing may be sent yet.
  EXPECT_EQ(pair.Count(KxMessage::CALLBACK_DEREGISTER), 0);
  EXPECT_EQ(proxy->DeregisterCallback(L"K", &second), 0u);
  EXPECT_EQ(pair.Count(KxMessage::CALLBACK_DEREGISTER), 1);
  EXPECT_TRUE(WaitFor([&] { return Locked(service.m_callbackLock, [&] { return service.m_callbacks.empty(); }); }));
}

TEST_F(QRMRemoteTest, MovedThenConnectedRegistersTheKeysAgainInAscendingOrder) {
  auto proxy = MakeProxy();
  Recorder c, a, b, conn;
  KxFSHttpResult out;
  ASSERT_EQ(proxy->HttpLookup(SampleHttp(), out), 0u);  // connects the service object
  // Registered out of order on purpose, so that the ascending order seen later cannot simply be
  // the order of registration.
  ASSERT_EQ(proxy->RegisterCallback(L"C", &c), 0u);
  ASSERT_EQ(proxy->RegisterCallback(L"A", &a), 0u);
  ASSERT_EQ(proxy->RegisterCallback(L"B", &b), 0u);
  ASSERT_EQ(proxy->RegisterCallback(CONNECTION_CALLBACK, &conn), 0u);
  // Three and not four, because the connection callback is kept on the client side and its key
  // never reaches the service.
  ASSERT_TRUE(WaitFor([&] { return service.RegisteredKeys().size() == 3; }));
  // The service side forgets this holder (as a moved service would not know it).
  pair.InjectServerStatus(proxy->m_proxyAddress, KxRemoteObject::OBJECT_LOST);
  ASSERT_TRUE(WaitFor([&] {
    kstr::Lock<KxCriticalSection> lock(service.m_callbackLock);
    return service.m_callbacks.empty();
  }));
  // Done only after the service has dropped the old callbacks, so the keys and messages seen from
  // here on belong to the reconnection.
  service.ClearRecords();
  pair.ClearLog();
  const KxObjectAddress where = proxy->m_serviceObject.GetAddress();
  pair.InjectClientStatus(where, KxRemoteObject::OBJECT_MOVED);
  // Waiting for the first notification before injecting the next status keeps the two events from
  // overlapping, and shows that each runs the callback once.
  ASSERT_TRUE(WaitFor([&] { return conn.runs == 1; }));
  pair.InjectClientStatus(where, KxRemoteObject::CONNECTED);
  ASSERT_TRUE(WaitFor([&] { return conn.runs == 2; }));
  // A single message carries all three keys, with no separate registration for each.
  EXPECT_EQ(pair.Count(KxMessage::CALLBACK_REREGISTER), 1);
  EXPECT_EQ(pair.Count(KxMessage::CALLBACK_REGISTER), 0);
  // Read without further waiting, so the keys must already be registered again by the time the
  // callback has run for the second time.
  EXPECT_EQ(service.RegisteredKeys(), (std::vector<KxWString>{L"A", L"B", L"C"}));
  proxy->DeregisterCallback(L"A", &a);
  proxy->DeregisterCallback(L"B", &b);
  proxy->DeregisterCallback(L"C", &c);
  proxy->DeregisterCallback(CONNECTION_CALLBACK, &conn);
}

}  // namespace
