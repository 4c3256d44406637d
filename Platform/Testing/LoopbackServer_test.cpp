/*
 * Checks LoopbackServer over real loopback connections made with LoopbackClient. Where a test
 * expects silence, the client's read time-out (200 ms by default) ends the wait, and closed()
 * tells that apart from a connection the server ended.
 */
#include "LoopbackServer.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "LoopbackClient.h"
#include "WaitFor.h"

namespace kxtest {
namespace {

using Client = LoopbackClient;

TEST(LoopbackServer, ScriptedRepliesInOrderAndBytesPerConnection) {
  LoopbackServer server;
  ASSERT_NE(server.port(), 0);
  server.AddReply("one\r\n");
  server.AddReply("two\r\n");
  server.AddReply("three\r\n", /*close=*/true);
  {
    Client a(server.port());
    // A request split over two writes is framed once it is complete.
    ASSERT_TRUE(a.Send("1\r\nA\r\n"));
    ASSERT_TRUE(a.Send("\r\n2\r\nB\r\n\r\n"));
    // The two replies are 5 bytes each, so asking for 10 returns without waiting for the time-out.
    EXPECT_EQ(a.Read(10), "one\r\ntwo\r\n");
  }
  Client b(server.port());
  ASSERT_TRUE(b.Send("3\r\nC\r\n\r\n"));
  // Asks for more than will come, so the read goes on until the server closes, and that is what
  // sets closed().
  EXPECT_EQ(b.Read(100), "three\r\n");
  EXPECT_TRUE(b.closed());
  EXPECT_EQ(server.Requests(), 3u);
  auto received = server.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], "1\r\nA\r\n\r\n2\r\nB\r\n\r\n");
  EXPECT_EQ(received[1], "3\r\nC\r\n\r\n");
}

TEST(LoopbackServer, NoReplyLeftClosesTheConnection) {
  LoopbackServer server;
  Client c(server.port());
  ASSERT_TRUE(c.Send("x\r\n\r\n"));
  EXPECT_EQ(c.Read(1), "");
  EXPECT_TRUE(c.closed());
}

TEST(LoopbackServer, HttpRequestsWaitForTheirBody) {
  LoopbackServer server(LoopbackServer::Mode::kScripted, LoopbackServer::HttpRequestEnd);
  server.AddReply("HTTP/1.1 204 No Content\r\n\r\n");
  Client c(server.port());
  ASSERT_TRUE(c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-LENGTH: 4\r\n\r\nab"));
  EXPECT_EQ(c.Read(1), "");
  EXPECT_FALSE(c.closed());  // timed out: the body is not complete yet
  ASSERT_TRUE(c.Send("cd"));
  EXPECT_EQ(c.Read(27), "HTTP/1.1 204 No Content\r\n\r\n");

  // The trailing "GET" belongs to the next request: the head is 14 characters plus the 4 of the
  // empty line.
  EXPECT_EQ(LoopbackServer::HttpRequestEnd("GET / HTTP/1.1\r\n\r\nGET"), 18u);
  EXPECT_EQ(LoopbackServer::HttpRequestEnd("GET / HTTP/1.1\r\n"), 0u);
}

TEST(LoopbackServer, SilentAcceptsAndRecordsButNeverAnswers) {
  LoopbackServer server(LoopbackServer::Mode::kSilent);
  // Queued to show that silent mode leaves even an available reply unsent.
  server.AddReply("never sent\r\n");
  Client c(server.port());
  ASSERT_EQ(c.connectError(), 0);
  ASSERT_TRUE(c.Send("hello\r\n\r\n"));
  EXPECT_EQ(c.Read(1), "");
  EXPECT_FALSE(c.closed());
  EXPECT_TRUE(c.lastError() == EAGAIN || c.lastError() == EWOULDBLOCK);
  // The server records on its own thread, so the client's time-out alone does not prove that the
  // bytes have been stored; hence the polling.
  EXPECT_TRUE(WaitFor([&] { auto r = server.Received(); return r.size() == 1 && r[0] == "hello\r\n\r\n"; }));
}

TEST(LoopbackServer, RefuseModeRefusesTheConnect) {
  LoopbackServer server(LoopbackServer::Mode::kRefuse);
  ASSERT_NE(server.port(), 0);
  Client c(server.port());
  EXPECT_EQ(c.connectError(), ECONNREFUSED);
}

}  // namespace
}  // namespace kxtest
