/*
 * Runs the one-shot responder once against a raw loopback client and twice with no client, on the
 * caller's thread and on its own.
 */
#include "MockServer.h"

#include <chrono>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "KxNetworkException.h"

TEST(MockServer, RepliesExactlyThenCloses) {
  const std::string reply = "HTTP/1.0 200 OK\r\n\r\ncanned";
  MockServer server("127.0.0.1", KxTimePeriod(0, 0, 0, 5), reply);
  server.Run();
  kxnettest::Fd fd = kxnettest::TcpClient(server.GetPort());
  ASSERT_TRUE(kxnettest::SendAll(fd.Get(), "GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(reply, kxhttptest::RecvAll(fd.Get()));
  // 0 is an orderly close; closing with part of the request unread would typically cause a reset,
  // giving -1.
  EXPECT_EQ(0, kxnettest::RecvAfterClose(fd.Get()));
  server.Wait();
  server.Wait();  // a second Wait does nothing
}

TEST(MockServer, NoClientWithinTheTimeOut) {
  MockServer server("127.0.0.1", KxTimePeriod::FromMilliseconds(200), "x");
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(server.RunSynchronously(), KxNetworkException);
  // The bound is below 200 ms to tolerate timer inaccuracy while still proving a wait.
  EXPECT_GE(kxhttptest::SecondsSince(start), 0.15);

  MockServer threaded("127.0.0.1", KxTimePeriod::FromMilliseconds(200), "x");
  threaded.Run();
  threaded.Wait();  // returns once the thread gave up
}
