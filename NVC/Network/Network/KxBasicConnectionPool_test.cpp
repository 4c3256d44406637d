/*
 * Exercises the pool, its scoped borrower and the connection itself. The pool tests never connect
 * what they borrow: they compare pointers and counts to see which connection came back and whether
 * its unit was freed. The last test talks to a local echo server, then tries its port again after
 * it has stopped.
 */
#include "KxBasicConnectionPool.h"

#include <chrono>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "HttpTestSupport.h"
#include "KxBStream.h"
#include "KxBasicConnection.h"
#include "KxBasicConnectionException.h"
#include "KxBasicConnectionRef.h"
#include "KxNetworkException.h"

namespace {

const KxTimePeriod kNoWait;
const KxTimePeriod kOneSecond(0, 0, 0, 1);

// Gives the pool's error text, or an empty string when a connection could be had; that one goes
// straight back, so a success leaves nothing borrowed.
std::string GetMessage(KxBasicConnectionPool& pool, const KxTimePeriod& wait) {
  try {
    pool.Done(pool.Get(wait), false);
  } catch (const KxBasicConnectionException& e) {
    return e.what();
  }
  return "";
}

TEST(KxBasicConnectionPool, MaximumBoundsBorrowers) {
  KxBasicConnectionPool pool(0, 2);
  KxBasicConnection* a = pool.Get(kNoWait);
  KxBasicConnection* b = pool.Get(kNoWait);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("Number of connections is maxed out", GetMessage(pool, kOneSecond));
  double took = kxhttptest::SecondsSince(start);
  // The lower bound shows that Get really waited for a unit, the upper one that it gave up after
  // about the second asked for.
  EXPECT_GT(took, 0.9);
  EXPECT_LT(took, 2.0);

  pool.Done(a, false);
  EXPECT_EQ(a, pool.Get(kOneSecond));
  pool.Done(a, true);  // closed and deleted; its unit is free again
  // Only b is left: a was deleted, not queued.
  EXPECT_EQ(1u, pool.GetCurrentConnections());
  KxBasicConnection* c = pool.Get(kNoWait);
  EXPECT_EQ(2u, pool.GetCurrentConnections());
  pool.Done(b, false);
  pool.Done(c, false);
  pool.Done(nullptr, false);

  pool.ClearPool();
  EXPECT_EQ(0u, pool.GetCurrentConnections());
  KxBasicConnection* d = pool.Get(kNoWait);
  KxBasicConnection* e = pool.Get(kNoWait);
  // Clearing two idle connections must not free units. Had it done so, this third Get would
  // succeed while d and e are out.
  EXPECT_EQ("Number of connections is maxed out", GetMessage(pool, kNoWait));
  pool.Done(d, false);
  pool.Done(e, false);
}

TEST(KxBasicConnectionPool, ReturnedFirstIsReusedFirst) {
  KxBasicConnectionPool pool(0, 3);
  KxBasicConnection* a = pool.Get(kNoWait);
  KxBasicConnection* b = pool.Get(kNoWait);
  pool.Done(a, false);
  pool.Done(b, false);
  // After both returns the queue holds b, a from front to back, and Get takes from the back.
  EXPECT_EQ(a, pool.Get(kNoWait));
  EXPECT_EQ(b, pool.Get(kNoWait));
  pool.Done(a, false);
  pool.Done(b, false);
}

TEST(KxBasicConnectionPool, CleanUpKeepsTheMinimum) {
  // Must be in place before the first Get, since stamps and clean-up are compared on this clock.
  kxtest::FakeClock clock(1700000000);
  KxBasicConnectionPool pool(1, 5);
  KxBasicConnection* c[3];
  for (auto*& x : c) x = pool.Get(kNoWait);
  for (auto* x : c) pool.Done(x, false);

  clock.Advance(KxTimePeriod(0, 0, 0, 30));
  pool.CleanUp();  // not idle long enough
  EXPECT_EQ(3u, pool.GetIdleConnections());

  // The idle age is now 30 + 90 = 120 seconds, over the one-minute default. c[0] and c[1] go, then
  // the count reaches the minimum of 1 and the loop stops.
  clock.Advance(KxTimePeriod(0, 0, 1, 30));
  pool.CleanUp();
  EXPECT_EQ(1u, pool.GetIdleConnections());
  EXPECT_EQ(1u, pool.GetCurrentConnections());
  EXPECT_EQ(c[2], pool.Get(kNoWait));  // the last returned stays
  pool.Done(c[2], false);

  pool.SetCleanUpTime(KxTimePeriod(0, 0, 5));
  pool.Done(pool.Get(kNoWait), false);
  pool.Done(pool.Get(kNoWait), false);
}

TEST(KxBasicConnectionPool, RefReturnsOrKills) {
  KxBasicConnectionPool pool(0, 1);
  KxTimePeriod wait;
  KxBasicConnection* first;
  {
    KxBasicConnectionRef ref(pool, wait);
    first = ref.Get();
  }
  {
    KxBasicConnectionRef ref(pool, wait);
    // With a maximum of 1, getting here also proves that the first scope gave its unit back.
    EXPECT_EQ(first, ref.Get());
    ref.SetKill();
  }
  EXPECT_EQ(0u, pool.GetCurrentConnections());
  {
    KxBasicConnectionRef ref(pool, wait);
    ref.Done(true);
    // Done clears the pointer, so the destructor at the end of this scope does not return the
    // connection a second time.
    EXPECT_EQ(nullptr, ref.Get());
  }
  EXPECT_EQ(0u, pool.GetIdleConnections());
}

TEST(KxBasicConnection, ConnectsOnceAndReportsFailures) {
  kxnettest::EchoTcpServer echo(2, 1);
  echo.Start();
  KxBasicConnection connection;
  connection.Connect(echo.Port(), "127.0.0.1", KxTimePeriod(0, 0, 0, 5), KxBasicConnection::TCP);
  connection.GetStream() << "ping";
  // The text may sit in the stream's buffer until this flush; without it the read below could wait
  // for an echo of nothing.
  connection.Send();
  connection.Receive(KxTimePeriod());
  std::string back;
  connection.GetStream().ReadString(back, 4);
  EXPECT_EQ("ping", back);
  // A second Connect keeps the connection (another port would fail).
  connection.Connect(1, "127.0.0.1", KxTimePeriod(0, 0, 0, 5), KxBasicConnection::TCP);
  EXPECT_TRUE(connection.IsConnected());
  connection.Close();
  EXPECT_FALSE(connection.IsConnected());

  // Once the server is gone its port refuses.
  uint16_t port = echo.Port();
  echo.Stop();
  KxBasicConnection refused;
  try {
    refused.Connect(port, "127.0.0.1", KxTimePeriod(0, 0, 0, 5), KxBasicConnection::TCP);
    ADD_FAILURE() << "connected to a closed port";
  } catch (const KxNetworkException& e) {
    // The system's error number must survive the rethrow in Connect.
    EXPECT_NE(0, e.GetOsErrno());
  }
  EXPECT_FALSE(refused.IsConnected());
  EXPECT_THROW(refused.GetStream(), KxNetworkException);

  KxBasicConnection udp;
  // UDP has no handshake, so this succeeds without a listener on the port.
  udp.Connect(port, "127.0.0.1", KxTimePeriod(), KxBasicConnection::UDP);
  EXPECT_TRUE(udp.IsConnected());
  EXPECT_THROW(udp.GetStream(), KxNetworkException);
}

}  // namespace
