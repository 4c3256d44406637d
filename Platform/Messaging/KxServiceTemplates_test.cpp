/*
 * Exercises a proxy and a service stub that talk through a kxtest::CommPair, from plain calls
 * through time-outs and retries to callback registration and connection status changes. The
 * fixture opens one service on the pair's server side, and its tests make their proxies on the
 * client side. A call leaves the proxy as a message, reaches the stub's Receive and returns as a
 * reply, which the pair can count, drop or delay. Callbacks and status reports may run on
 * framework threads, so tests wait for a Recorder or a map to reach the expected state before they
 * assert.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "CommPair.h"
#include "KxMethodCallback.h"
#include "KxRawData.h"
#include "LogCapture.h"
#include "TestEchoService_test.h"
#include "WaitFor.h"

// Dispatches on the method name, which is read first, then reads the arguments in the order the
// caller wrote them. A METHOD message with another name reaches Handle with its name already
// consumed; other message types reach it unread.
template <>
KxErrorCode KxServiceStub<KxTestEchoBase>::Receive(KxMessage& message) {
  if (message.GetType() == KxMessage::METHOD) {
    KxString name;
    message >> name;
    if (name == "Echo1") {
      KxWString in, out;
      message >> in;
      KxErrorCode code = m_pService->Echo(in, out);
      // The service's code travels in the same reply as the result, so a call that fails still
      // delivers `out`. The body size is taken from `out`, hence the reply is built after the
      // call.
      KxResponse reply(message, code, KxMessage::GetSize(out));
      reply << out;
      return Send(reply);
    }
  }
  return Handle(message);
}

namespace {

// Reads what framework threads change, under the lock they change it with.
template <class F>
auto Locked(KxCriticalSection& lock, F f) {
  // The plain `auto` return type makes f's result a copy, built while the lock is still held. A
  // raw pointer returned this way is only as good as the object behind it once the lock is gone.
  kstr::Lock<KxCriticalSection> hold(lock);
  return f();
}

using kstr::diag::LV_ERROR;
using kstr::diag::LV_WARN;
using std::chrono::milliseconds;

// Records what it was told.
class Recorder : public KxCallback {
 public:
  void Execute() override {
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_runs;
    // A callback without data, or with data of another type, still counts as a run and records its
    // status; only the last bytes stay as they were.
    if (auto* raw = dynamic_cast<KxRawData*>(GetData()))
      m_last.assign(raw->GetBytes().begin(), raw->GetBytes().end());
    // One status is added per run, so the list is as long as Runs() and keeps the order of
    // arrival.
    m_statuses.push_back(GetStatus());
  }
  int Runs() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_runs;
  }
  std::string Last() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_last;
  }
  // Returns a copy, so a test can search or compare the list while later reports are still being
  // added.
  std::vector<KxConnectionStatus> Statuses() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_statuses;
  }
  // Attached with SetData by the tests that check payload text. As a member it lives as long as
  // the callback it is attached to.
  KxRawData m_raw;

 private:
  std::mutex m_mutex;
  int m_runs = 0;
  std::string m_last;
  std::vector<KxConnectionStatus> m_statuses;
};

using kxtest::WaitFor;

// Every test gets its own pair and an open service. The service is declared after the pair, so it
// is destroyed first. TearDown closes it even when a test has done so already, so Close has to
// accept a second call.
class ServiceTemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KxCommParameters p;
    // Two seconds leaves room for ordinary replies; tests about lost or late replies set their own
    // shorter or longer limits.
    p.SetMethodTimeoutMillis(2000);
    p.SetClientConnectionRetrySleepTime(1);
    pair.SetCommParameters(p);
    // The binding is kept in a named variable so that it is still in place when Open runs; it ends
    // with this function.
    auto bind = pair.BindServer();
    ASSERT_EQ(service.Open(), 0u);
  }
  void TearDown() override { service.Close(); }

  // The proxy is constructed before `bind` is destroyed at the end of the function, so its
  // constructor runs with the client side bound.
  std::unique_ptr<KxTestEchoProxy> MakeProxy() {
    auto bind = pair.BindClient();
    return std::make_unique<KxTestEchoProxy>();
  }

  kxtest::CommPair pair;
  KxTestEcho service;
};

TEST_F(ServiceTemplatesTest, CallsTravelAndCarryTheServiceCodeWithItsResults) {
  auto proxy = MakeProxy();
  KxWString out;
  EXPECT_EQ(proxy->Echo(L"hi", out), 0u);
  EXPECT_EQ(out, L"hi!");
  service.m_code = 5;  // the service's own failure still carries its results
  out.clear();
  EXPECT_EQ(proxy->Echo(L"x", out), 5u);
  EXPECT_EQ(out, L"x!");
  int version = 0;
  EXPECT_EQ(proxy->GetVersion(version), 0u);
  EXPECT_EQ(version, 7);
  EXPECT_EQ(proxy->Reload(), 0u);
  // A proxy only reaches the service from afar: opening it is refused with its own code, and
  // IsLocal agrees.
  EXPECT_EQ(proxy->Open(), ERR_SERVICE_NOT_LOCAL);
  EXPECT_FALSE(proxy->IsLocal());
}

// Sends raw messages through the proxy's Send, past its typed methods, to see the code given for
// each message type. The type 9 goes through a cast and must be refused like the types that do not
// belong in a request.
TEST_F(ServiceTemplatesTest, FrameMessagesAreAnsweredWithTheirCodes) {
  auto proxy = MakeProxy();
  struct Case {
    uint32_t type;
    KxErrorCode expect;
  };
  const Case cases[] = {{KxMessage::STATUS, 0},
                        {KxMessage::METHOD, ERR_COMMF_METHOD_NOT_FOUND},
                        {KxMessage::METHOD_RETURN, ERR_COMMF_INVALID_MESSAGE},
                        {KxMessage::CALLBACK_INVOKED, ERR_COMMF_INVALID_MESSAGE},
                        {9, ERR_COMMF_INVALID_MESSAGE},
                        {KxMessage::CALLBACK_REREGISTER, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    KxMessage request(static_cast<KxMessage::KxMessageType>(c.type), 0), reply;
    if (c.type == KxMessage::METHOD) request << "echo1";  // case differs: no such method
    if (c.type == KxMessage::CALLBACK_REREGISTER) request << uint32_t(0);
    KxErrorCode code = proxy->Send(request, reply);
    EXPECT_EQ(code, c.expect);
  }
  // No case may reach the service object itself, not even the METHOD message, whose name differs
  // from Echo1 only in case.
  EXPECT_EQ(service.m_calls, 0);
}

// The service is closed before the proxy exists, so the call finds nothing to connect to and must
// fail before a METHOD message is sent.
TEST_F(ServiceTemplatesTest, UnlocatableServiceFailsWithoutSending) {
  service.Close();
  // Clears what opening and closing the service may have logged, so the count below covers this
  // call alone.
  pair.ClearLog();
  auto proxy = MakeProxy();
  KxWString out;
  EXPECT_EQ(proxy->Echo(L"a", out), ERR_COMMF_COULDNT_CONNECT);
  EXPECT_EQ(pair.Count(KxMessage::METHOD), 0);
}

// One call with every reply lost is sent three times, the number of attempts when no retry count
// is set. Each attempt waits 40 ms and logs its own failure, and the caller gets the time-out code
// at the end.
TEST_F(ServiceTemplatesTest, LostRepliesAreRetriedAndReported) {
  KxCommParameters p;
  p.SetMethodTimeoutMillis(40);
  p.SetClientConnectionRetrySleepTime(1);
  pair.SetCommParameters(p);
  auto proxy = MakeProxy();
  kxtest::LogCapture cap("CommFramework", kstr::diag::LV_DEBUG);
  // Far more than the three attempts need, so no reply gets through.
  pair.DropReplies(100);
  pair.ClearLog();
  KxWString out = L"untouched";
  EXPECT_EQ(proxy->Echo(L"a", out), ERR_COMMF_RESPONSE_TIMED_OUT);
  // Without a reply there is no result to read, and the caller's string must keep its old value.
  EXPECT_EQ(out, L"untouched");
  EXPECT_EQ(pair.Count(KxMessage::METHOD), 3);
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(cap.Has(LV_ERROR, "Failed " + std::to_string(i) + " times to send and receive BROVLE message, from: "));
  EXPECT_TRUE(cap.Has(LV_ERROR, "error: " + std::to_string(ERR_COMMF_RESPONSE_TIMED_OUT) + " will sleep 1 milliseconds"));
  EXPECT_TRUE(cap.Has(LV_ERROR, "Failed to send and receive BROVLE message after retried 3 times"));
  // The wait is logged in whole seconds, so 40 ms appears as 0.
  EXPECT_TRUE(cap.Has(LV_WARN, "Failed to wait the response after 0 seconds"));

  // No attempts allowed: nothing is sent.
  p.SetClientConnectionRetryTimes(0);
  pair.SetCommParameters(p);
  auto none = MakeProxy();
  // Replies flow again, so the failure below can come only from the retry count of zero and not
  // from a lost reply.
  pair.DropReplies(0);
  pair.ClearLog();
  EXPECT_EQ(none->Echo(L"a", out), ERR_COMMF_COULDNT_CONNECT);
  EXPECT_EQ(pair.Count(KxMessage::METHOD), 0);
}

TEST_F(ServiceTemplatesTest, LateReplyIsDroppedAndLaterCallsGetTheirOwn) {
  KxCommParameters p;
  p.SetMethodTimeoutMillis(30);
  // With a single attempt there is just one message id whose reply can come late.
  p.SetClientConnectionRetryTimes(1);
  p.SetClientConnectionRetrySleepTime(1);
  pair.SetCommParameters(p);
  auto proxy = MakeProxy();
  // The reply is held back (a delay would race the time-out on a busy
  // machine) and handed in late below, with one nobody asked for.
  pair.DropReplies(1);
  KxWString out;
  EXPECT_EQ(proxy->Echo(L"slow", out), ERR_COMMF_RESPONSE_TIMED_OUT);
  // Covers the id of the call that gave up and an id that was not handed out. Neither has a
  // waiting caller, so both replies are turned away with the time-out code.
  for (uint32_t id : {proxy->m_messageId, 999u}) {
    KxMessage late(KxMessage::METHOD_RETURN, 0);
    late.SetId(id);
    EXPECT_EQ(proxy->Receive(late), ERR_COMMF_RESPONSE_TIMED_OUT) << id;
  }
  KxCommParameters q;
  q.SetMethodTimeoutMillis(2000);
  pair.SetCommParameters(q);
  auto fresh = MakeProxy();
  EXPECT_EQ(fresh->Echo(L"next", out), 0u);
  EXPECT_EQ(out, L"next!");
}

// Eight threads share one proxy, and the delay keeps several calls waiting at once. Each text is
// unique: thread 3 at step 7 sends "307" and accepts only "307!", so a reply given to the wrong
// caller is noticed.
TEST_F(ServiceTemplatesTest, ConcurrentCallsEachGetTheirOwnReply) {
  auto proxy = MakeProxy();
  pair.DelayReplies(5);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        KxWString in = std::to_wstring(t * 100 + i), out;
        if (proxy->Echo(in, out) == 0 && out == in + L"!") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 10 calls each make 80 matching replies.
  EXPECT_EQ(good, 80);
  // A thread has one call open at a time, so at most 8 wait together and 80 calls need no more
  // than 8 slots.
  EXPECT_LE(proxy->m_slots.size(), 8u);  // slots are reused
}

// The service hears of a key only when its first callback arrives and when its last one leaves.
// Between those, the proxy keeps the list itself and passes one notification on to both recorders.
TEST_F(ServiceTemplatesTest, CallbackKeysAreRegisteredOncePerKeyAndRelayed) {
  auto proxy = MakeProxy();
  Recorder first, second;
  first.SetData(&first.m_raw);
  second.SetData(&second.m_raw);
  pair.ClearLog();
  EXPECT_EQ(proxy->RegisterCallback(L"K", &first), 0u);
  EXPECT_EQ(proxy->RegisterCallback(L"K", &second), 0u);
  EXPECT_EQ(pair.Count(KxMessage::CALLBACK_REGISTER), 1);
  // Two callbacks on one proxy are a single holder as far as the stub is concerned.
  ASSERT_EQ(Locked(service.m_stub.m_callbackLock, [&] { return service.m_stub.m_callbackSources.size(); }), 1u);

  KxRawData data("abc", 3);
  service.Notify(L"K", &data);
  ASSERT_TRUE(WaitFor([&] { return first.Runs() == 1 && second.Runs() == 1; }));
  EXPECT_EQ(first.Last(), "abc");
  EXPECT_EQ(second.Last(), "abc");

  pair.ClearLog();
  EXPECT_EQ(proxy->DeregisterCallback(L"K", &first), 0u);
  // The second recorder still holds the key, so removing the first one stays a local matter.
  EXPECT_EQ(pair.Count(KxMessage::CALLBACK_DEREGISTER), 0);
  EXPECT_EQ(proxy->DeregisterCallback(L"K", &second), 0u);
  EXPECT_EQ(pair.Count(KxMessage::CALLBACK_DEREGISTER), 1);
  EXPECT_TRUE(WaitFor([&] { return Locked(service.m_callbackLock, [&] { return service.m_callbacks.empty(); }); }));
  EXPECT_TRUE(Locked(service.m_stub.m_callbackLock, [&] { return service.m_stub.m_callbackSources.empty(); }));
}

// A proxy told of a key it has no callback for sends CALLBACK_DEREGISTER by itself, which ends the
// relay at the service.
TEST_F(ServiceTemplatesTest, NotificationForAKeyNobodyHoldsWithdrawsIt) {
  auto proxy = MakeProxy();
  Recorder cb;
  ASSERT_EQ(proxy->RegisterCallback(L"K", &cb), 0u);
  {
    // Framework threads use the same map, so even this direct change is made under its lock.
    kstr::Lock<KxCriticalSection> lock(proxy->m_callbackLock);
    proxy->m_callbacks.clear();  // forgotten here, still registered at the service
  }
  pair.ClearLog();
  pair.DropReplies(1);  // the withdrawal is one-way: nothing waits for this reply
  service.Notify(L"K", nullptr);
  ASSERT_TRUE(WaitFor([&] { return pair.Count(KxMessage::CALLBACK_DEREGISTER) == 1; }));
  EXPECT_TRUE(WaitFor([&] { return Locked(service.m_callbackLock, [&] { return service.m_callbacks.empty(); }); }));
  // An entry here would mean that the withdrawal was registered as a call awaiting its reply.
  EXPECT_TRUE(Locked(proxy->m_responseLock, [&] { return proxy->m_responseMap.empty(); }));
  EXPECT_EQ(cb.Runs(), 0);
}

// Six threads make their first call on an unconnected proxy together. All must succeed, yet the
// connection callback may hear CONNECTED just once.
TEST_F(ServiceTemplatesTest, ConcurrentFirstCallsConnectOnce) {
  auto proxy = MakeProxy();
  Recorder conn;
  ASSERT_EQ(proxy->RegisterCallback(CONNECTION_CALLBACK, &conn), 0u);
  std::atomic<bool> go{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      KxWString out;
      if (proxy->Echo(L"x", out) != 0) ++failed;
    });
  }
  go = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(WaitFor([&] { return conn.Runs() >= 1; }));
  // A status told after the connection, queued behind any other report.
  pair.InjectClientStatus(proxy->m_serviceObject.GetAddress(), KxRemoteObject::OBJECT_EXPIRED);
  // The injected status serves as an end marker: once it is last in the list, a second CONNECTED
  // queued ahead of it would be there too and would break the exact comparison below.
  ASSERT_TRUE(WaitFor([&] {
    auto st = conn.Statuses();
    return !st.empty() && st.back() == KxRemoteObject::OBJECT_EXPIRED;
  }));
  EXPECT_EQ(conn.Statuses(), (std::vector<KxConnectionStatus>{KxRemoteObject::CONNECTED, KxRemoteObject::OBJECT_EXPIRED}));
  // The recorder is declared after the proxy and is destroyed before it, so it must be taken out
  // while both exist.
  proxy->DeregisterCallback(CONNECTION_CALLBACK, &conn);
}

// After Detach a proxy hears no more status reports and refuses calls without sending. That a
// report did not come cannot be waited for, so the witness shows when the injected one has been
// delivered.
TEST_F(ServiceTemplatesTest, DetachedProxyIsCalledNoMoreAndRefusesCalls) {
  auto proxy = MakeProxy();
  auto witness = MakeProxy();  // watches the same service and sees what the other would
  Recorder conn, seen;
  KxWString out;
  ASSERT_EQ(proxy->RegisterCallback(CONNECTION_CALLBACK, &conn), 0u);
  ASSERT_EQ(witness->RegisterCallback(CONNECTION_CALLBACK, &seen), 0u);
  ASSERT_EQ(proxy->Echo(L"a", out), 0u);
  ASSERT_EQ(witness->Echo(L"a", out), 0u);
  ASSERT_TRUE(WaitFor([&] { return conn.Runs() == 1 && seen.Runs() == 1; }));
  // A copy taken before Detach, so the status can still be aimed at the address the proxy was
  // using.
  const KxObjectAddress where = proxy->m_serviceObject.GetAddress();
  proxy->Detach();
  proxy->Detach();  // idempotent
  pair.ClearLog();
  pair.InjectClientStatus(where, KxRemoteObject::OBJECT_EXPIRED);
  ASSERT_TRUE(WaitFor([&] { return seen.Runs() == 2; }));
  // Still only the CONNECTED from the first call, while the witness has counted two reports.
  EXPECT_EQ(conn.Runs(), 1);
  EXPECT_EQ(proxy->Echo(L"b", out), ERR_COMMF_COULDNT_CONNECT);
  EXPECT_EQ(pair.Count(KxMessage::METHOD), 0);
  witness->DeregisterCallback(CONNECTION_CALLBACK, &seen);
}

// The time-out is a full minute, so a call that returns within the wait below was ended by Detach
// and not by its own limit.
TEST_F(ServiceTemplatesTest, DetachFailsAWaitingCallAtOnceWithoutRetries) {
  KxCommParameters p;
  p.SetMethodTimeoutMillis(60000);
  p.SetClientConnectionRetrySleepTime(1);
  pair.SetCommParameters(p);
  auto proxy = MakeProxy();
  KxWString out;
  // Makes the connection first, so the call under test goes straight to sending and waiting.
  ASSERT_EQ(proxy->Echo(L"a", out), 0u);
  pair.ClearLog();
  pair.DropReplies(1000);
  std::atomic<KxErrorCode> code{0};
  std::atomic<bool> done{false};
  std::thread caller([&] {
    KxWString o;
    code = proxy->Echo(L"b", o);
    done = true;
  });
  // The pair counts a reply even when it drops it, so this count shows that the request was
  // answered and the caller is left without its reply.
  ASSERT_TRUE(WaitFor([&] { return pair.Count(KxMessage::METHOD_RETURN) == 1; }));  // the reply was dropped
  proxy->Detach();
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  caller.join();
  EXPECT_EQ(code, ERR_COMMF_COULDNT_CONNECT);
  // Only the original send: a call woken by Detach does not use up its remaining attempts.
  EXPECT_EQ(pair.Count(KxMessage::METHOD), 1);
  pair.DropReplies(0);
}

// OBJECT_MOVED makes the proxy treat its keys as no longer registered, and the CONNECTED that
// follows sends them all in a single CALLBACK_REREGISTER. The connection callback's run count,
// from 1 to 3, marks how far the proxy has got.
TEST_F(ServiceTemplatesTest, MovedThenConnectedRegistersEveryKeyAgainInOneMessage) {
  auto proxy = MakeProxy();
  Recorder a, b, conn;
  KxWString out;
  // The first call's CONNECTED report runs on a framework thread: wait for
  // it, so that it cannot arrive among the injected ones.
  ASSERT_EQ(proxy->RegisterCallback(CONNECTION_CALLBACK, &conn), 0u);
  ASSERT_EQ(proxy->Echo(L"x", out), 0u);
  ASSERT_TRUE(WaitFor([&] { return conn.Runs() == 1; }));
  ASSERT_EQ(proxy->RegisterCallback(L"A", &a), 0u);
  ASSERT_EQ(proxy->RegisterCallback(L"B", &b), 0u);
  pair.ClearLog();
  KxObjectAddress where = proxy->m_serviceObject.GetAddress();
  pair.InjectClientStatus(where, KxRemoteObject::OBJECT_MOVED);
  ASSERT_TRUE(WaitFor([&] { return conn.Runs() == 2; }));
  // The move alone clears the set; the keys come back with the next CONNECTED.
  EXPECT_EQ(proxy->m_registeredKeys.size(), 0u);
  pair.InjectClientStatus(where, KxRemoteObject::CONNECTED);
  ASSERT_TRUE(WaitFor([&] { return conn.Runs() == 3; }));
  EXPECT_EQ(pair.Count(KxMessage::CALLBACK_REREGISTER), 1);
  // Had the keys been sent one by one, this would count 2.
  EXPECT_EQ(pair.Count(KxMessage::CALLBACK_REGISTER), 0);
  EXPECT_EQ(proxy->m_registeredKeys, (std::set<KxWString>{L"A", L"B"}));
  EXPECT_TRUE(proxy->m_unregisteredKeys.empty());
  EXPECT_EQ(conn.Statuses(), (std::vector<KxConnectionStatus>{KxRemoteObject::CONNECTED, KxRemoteObject::OBJECT_MOVED,
                                                               KxRemoteObject::CONNECTED}));
  ASSERT_TRUE(WaitFor([&] { return Locked(service.m_callbackLock, [&] { return service.m_callbacks.size(); }) == 2; }));
  proxy->DeregisterCallback(L"A", &a);
  proxy->DeregisterCallback(L"B", &b);
  proxy->DeregisterCallback(CONNECTION_CALLBACK, &conn);
}

// Closing the service leaves the proxy in CONNECTION_DOWN, where calls fail at once. Reopening it
// brings the proxy back up and restores key K without the test registering anything again.
TEST_F(ServiceTemplatesTest, ServiceGoneMarksItLostUntilItRegistersAgain) {
  auto proxy = MakeProxy();
  Recorder conn, k;
  KxWString out;
  ASSERT_EQ(proxy->RegisterCallback(CONNECTION_CALLBACK, &conn), 0u);
  ASSERT_EQ(proxy->RegisterCallback(L"K", &k), 0u);
  // No Echo has run yet: it was registering K that connected the proxy.
  ASSERT_TRUE(WaitFor([&] { return conn.Runs() >= 1; }));  // CONNECTED on first connect
  // The service goes away, and the framework tells the watching proxy.
  service.Close();
  // Waits for the state itself, because an Echo made before the proxy has heard of the loss would
  // not take the fast path checked below.
  ASSERT_TRUE(WaitFor([&] { return proxy->m_serviceObject.m_state == KxRemoteObject::CONNECTION_DOWN; }));
  pair.ClearLog();
  EXPECT_EQ(proxy->Echo(L"a", out), ERR_COMMF_COULDNT_CONNECT);  // at once, nothing sent
  EXPECT_EQ(pair.Count(KxMessage::METHOD), 0);
  // Back at a new address: moved, then connected; the key travels again.
  {
    auto bind = pair.BindServer();
    ASSERT_EQ(service.Open(), 0u);
  }
  ASSERT_TRUE(WaitFor([&] { return proxy->m_serviceObject.m_state == KxRemoteObject::CONNECTION_UP; }));
  // K was registered once by this test, so its return to the service shows that the proxy sent it
  // again.
  ASSERT_TRUE(WaitFor([&] { return Locked(service.m_callbackLock, [&] { return service.m_callbacks.size(); }) == 1; }));
  EXPECT_EQ(proxy->Echo(L"b", out), 0u);
  auto statuses = conn.Statuses();
  // Only the presence of the two statuses is checked, so other reports among them do no harm.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), KxRemoteObject::OBJECT_LOST), statuses.end());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), KxRemoteObject::OBJECT_MOVED), statuses.end());
  proxy->DeregisterCallback(L"K", &k);
  proxy->DeregisterCallback(CONNECTION_CALLBACK, &conn);
}

TEST_F(ServiceTemplatesTest, ReplyServiceNotFoundTellsConnectionCallbacksObjectLost) {
  auto proxy = MakeProxy();
  Recorder conn;
  KxWString out;
  // Connects first, so the proxy holds a real address of which only the id is then changed.
  ASSERT_EQ(proxy->Echo(L"a", out), 0u);
  ASSERT_EQ(proxy->RegisterCallback(CONNECTION_CALLBACK, &conn), 0u);
  // Point the proxy at an object id the server does not have: the server's
  // framework answers ERR_COMMF_SERVICE_NOT_FOUND.
  KxObjectAddress nowhere = proxy->m_serviceObject.GetAddress();
  nowhere.m_id = 999;
  proxy->m_serviceObject.SetAddress(nowhere);
  EXPECT_EQ(proxy->Echo(L"a", out), ERR_COMMF_SERVICE_NOT_FOUND);
  EXPECT_EQ(proxy->m_serviceObject.m_state, KxRemoteObject::CONNECTION_DOWN);
  // Read without waiting: the connection callback must have heard of the loss by the time Echo
  // returned.
  auto statuses = conn.Statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), KxRemoteObject::OBJECT_LOST), statuses.end());
  // The code differs from the first failure because the proxy, now down, refuses the call itself
  // and no longer asks the server.
  EXPECT_EQ(proxy->Echo(L"a", out), ERR_COMMF_COULDNT_CONNECT);
  proxy->DeregisterCallback(CONNECTION_CALLBACK, &conn);
}

// CONNECTION_LOST ends a waiting call early but is not passed to connection callbacks, unlike
// OBJECT_LOST or OBJECT_MOVED.
TEST_F(ServiceTemplatesTest, ConnectionLostWakesWaitingCallsButNotConnectionCallbacks) {
  KxCommParameters p;
  p.SetMethodTimeoutMillis(5000);
  // One attempt only, so the woken call returns its failure and does not try again.
  p.SetClientConnectionRetryTimes(1);
  p.SetClientConnectionRetrySleepTime(1);
  pair.SetCommParameters(p);
  auto proxy = MakeProxy();
  Recorder conn;
  KxWString out;
  ASSERT_EQ(proxy->RegisterCallback(CONNECTION_CALLBACK, &conn), 0u);
  ASSERT_EQ(proxy->Echo(L"a", out), 0u);
  ASSERT_TRUE(WaitFor([&] { return conn.Runs() == 1; }));  // CONNECTED
  pair.DropReplies(1);
  KxErrorCode code = 0;
  auto start = std::chrono::steady_clock::now();
  std::thread caller([&] { code = proxy->Echo(L"a", out); });
  // The status must find a call to wake, so it is injected only after the call has entered itself
  // in the response map.
  ASSERT_TRUE(WaitFor([&] {
    kstr::Lock<KxCriticalSection> lock(proxy->m_responseLock);
    return !proxy->m_responseMap.empty();
  }));
  pair.InjectClientStatus(proxy->m_serviceObject.GetAddress(), KxRemoteObject::CONNECTION_LOST);
  caller.join();
  EXPECT_EQ(code, ERR_COMMF_COULDNT_CONNECT);
  // Well below the 5000 ms time-out, so the call was woken and did not simply run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  // Leaves time for an unwanted report to arrive; its absence gives nothing to wait for.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(conn.Runs(), 1);
  proxy->DeregisterCallback(CONNECTION_CALLBACK, &conn);
}

// Drives the stub directly with the proxy's address as the holder: a repeated subscription, an
// unknown key, loss of the holder, a fresh subscription and a relay while the connection is down.
TEST_F(ServiceTemplatesTest, StubSubscriptionsPerHolder) {
  auto proxy = MakeProxy();
  Recorder a, b, c;
  ASSERT_EQ(proxy->RegisterCallback(L"A", &a), 0u);
  ASSERT_EQ(proxy->RegisterCallback(L"B", &b), 0u);
  ASSERT_EQ(proxy->RegisterCallback(L"C", &c), 0u);
  KxObjectAddress holder = proxy->m_proxyAddress;
  // The same holder subscribing again gets 0 and holds one subscription.
  EXPECT_EQ(service.m_stub.RegisterCallback(L"A", holder), 0u);
  EXPECT_EQ(Locked(service.m_stub.m_callbackLock, [&] { return service.m_stub.m_callbacks.count(L"A"); }), 1u);
  EXPECT_EQ(service.m_stub.DeregisterCallback(L"Z", holder), ERR_COMMF_OBJECT_NOT_FOUND);
  // Losing the holder drops all three keys and its watch.
  pair.InjectServerStatus(holder, KxRemoteObject::OBJECT_LOST);
  ASSERT_TRUE(WaitFor([&] {
    kstr::Lock<KxCriticalSection> lock(service.m_stub.m_callbackLock);
    return service.m_stub.m_callbacks.empty() && service.m_stub.m_callbackSources.empty();
  }));
  // The stub must also withdraw from the service, or the service would go on notifying a holder
  // that is gone.
  EXPECT_TRUE(Locked(service.m_callbackLock, [&] { return service.m_callbacks.empty(); }));
  // A later subscription creates a new watch in state CONNECTION_UP.
  EXPECT_EQ(service.m_stub.RegisterCallback(L"A", holder), 0u);
  ASSERT_EQ(Locked(service.m_stub.m_callbackLock, [&] { return service.m_stub.m_callbackSources.size(); }), 1u);
  EXPECT_EQ(Locked(service.m_stub.m_callbackLock,
                   [&] { return service.m_stub.m_callbackSources.begin()->second->m_state.load(); }),
            KxRemoteObject::CONNECTION_UP);
  // CONNECTION_LOST changes nothing on the stub side; a relay to a holder
  // whose connection is down sends nothing.
  service.m_stub.StatusChanged(holder, KxRemoteObject::CONNECTION_LOST);
  EXPECT_EQ(Locked(service.m_stub.m_callbackLock, [&] { return service.m_stub.m_callbacks.size(); }), 1u);
  // Sets the state by hand and takes out the relay's address. The pointer is used after the lock
  // is released, so its subscription must still stand at that point; Close comes only afterwards.
  auto* relay = Locked(service.m_stub.m_callbackLock, [&] {
    service.m_stub.m_callbackSources.begin()->second->m_state = KxRemoteObject::CONNECTION_DOWN;
    return service.m_stub.m_callbacks.begin()->second.get();
  });
  EXPECT_EQ(service.m_stub.Callback(relay), ERR_COMMF_COULDNT_CONNECT);
  {
    auto bind = pair.BindServer();
    service.Close();
  }
  EXPECT_TRUE(Locked(service.m_callbackLock, [&] { return service.m_callbacks.empty(); }));
}

// Runs without a CommPair, on a service that is not opened: registering, notifying and printing
// need no connection.
TEST(ServiceFrameTest, RegistryNotifyAndPrintSelf) {
  KxTestEcho service;
  std::ostringstream os;
  service.m_stub.PrintSelf(os, KxPrintSelf::eGeneral);
  EXPECT_EQ(os.str(), "Unknown Service Stub\n");

  Recorder a, b, other;
  EXPECT_EQ(service.Notify(L"K", nullptr), 0u);  // nobody: nothing runs
  // Keys A and Z sort on either side of K, so a search for K that strays to a neighbour would run
  // or remove `other`.
  service.RegisterCallback(L"A", &other);
  service.RegisterCallback(L"K", &a);
  service.RegisterCallback(L"K", &b);
  service.RegisterCallback(L"Z", &other);
  // K exists, but not with this callback. The pair must match, and the four entries stay.
  EXPECT_EQ(service.DeregisterCallback(L"K", &other), ERR_CALLBACK_NOT_FOUND);
  EXPECT_EQ(Locked(service.m_callbackLock, [&] { return service.m_callbacks.size(); }), 4u);

  // A callback that removes a later one of its key: that one is skipped.
  struct Remover : KxCallback {
    KxTestEcho* s;
    KxCallback* victim;
    // Changes the registry from inside Notify, so Notify has to cope with entries vanishing while
    // it works through a key.
    void Execute() override { s->DeregisterCallback(L"K", victim); }
  } remover;
  remover.s = &service;
  remover.victim = &b;
  // Takes both out so that `remover` can be registered ahead of `b`; the case works only if the
  // remover runs first.
  service.DeregisterCallback(L"K", &a);
  service.DeregisterCallback(L"K", &b);
  service.RegisterCallback(L"K", &remover);
  service.RegisterCallback(L"K", &b);
  service.Notify(L"K", nullptr);
  EXPECT_EQ(b.Runs(), 0);
  EXPECT_EQ(service.Close(), 0u);  // never opened
}

}  // namespace
