#include "KxBasicConnection.h"

#include <gtest/gtest.h>

#include "KxBStream.h"
#include "LoopbackServer.h"
#include "WaitFor.h"

namespace {

// Bytes a peer sent that nobody read, in the stream's buffer or still in the
// socket, must not reach the next exchange on a reused connection.
TEST(KxBasicConnection, DiscardInputDropsWhatAnEarlierExchangeLeft) {
  kxtest::LoopbackServer peer;
  peer.AddReply("left\r\n\r\n");
  peer.AddReply("over\r\n\r\n");
  peer.AddReply("fresh\r\n");
  const KxTimePeriod timeout(0, 0, 0, 2);
  KxBasicConnection connection;
  connection.Connect(peer.port(), "127.0.0.1", timeout, KxBasicConnection::TCP);
  KxBStream& stream = connection.GetStream();
  std::string line;
  stream << "1\r\n\r\n";
  connection.Send();
  ASSERT_TRUE(stream.ReadLine(line, 100));
  EXPECT_EQ(line, "left");  // its closing empty line stays in the stream's buffer
  stream << "2\r\n\r\n";
  connection.Send();
  ASSERT_TRUE(kxtest::WaitFor([&] { return peer.Requests() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reply reaches the socket unread

  connection.Connect(peer.port(), "127.0.0.1", timeout, KxBasicConnection::TCP);  // reused
  connection.DiscardInput();
  stream << "3\r\n\r\n";
  connection.Send();
  ASSERT_TRUE(stream.ReadLine(line, 100));
  EXPECT_EQ(line, "fresh");
}

}  // namespace
