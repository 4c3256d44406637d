/*
 * Exercises the datagram socket over real loopback traffic: what it binds to, how the remembered
 * peer follows reads, and what a failed bind leaves behind. Ports are picked by the kernel and
 * read back, so no test depends on a fixed free port. Each test closes its KxUdpSocket objects
 * itself, since their destructor does not.
 */
#include "KxUdpSocket.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "KxNetworkException.h"
#include "KxUdpBroadcastSocket.h"
#include "LoopbackEcho.h"

namespace {

using kxnettest::Fd;

// The count includes the "." and ".." entries and the descriptor opendir itself uses, so only the
// difference between two counts has meaning. It is 0 when the directory cannot be opened.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(KxUdpSocketTest, BindsTheAnyAddressWithThePortOnly) {
  KxUdpSocket socket(KxInetAddress("192.0.2.1", 0), KxInetAddress());
  EXPECT_TRUE(socket.IsOpen());
  EXPECT_TRUE(socket.GetLocalAddress().IsAnyAddress());
  EXPECT_NE(socket.GetLocalAddress().GetPort(), 0);
  EXPECT_FALSE(socket.GetBoolSocketOption(KxSocket::REUSEADDR_SOCK_OPT));
  EXPECT_FALSE(socket.GetBoolSocketOption(KxSocket::BROADCAST_SOCK_OPT));
  socket.Close();

  KxUdpBroadcastSocket broadcast{KxInetAddress(), KxInetAddress()};
  EXPECT_TRUE(broadcast.GetBoolSocketOption(KxSocket::BROADCAST_SOCK_OPT));
  // Reset replaces the descriptor, so the next check shows that the option was set again.
  broadcast.Reset();
  EXPECT_TRUE(broadcast.GetBoolSocketOption(KxSocket::BROADCAST_SOCK_OPT));
  broadcast.Close();
}

TEST(KxUdpSocketTest, ReadRecordsTheSenderAndWriteAnswersIt) {
  KxUdpSocket socket(KxInetAddress(), KxInetAddress("127.0.0.1", 9));
  const uint16_t port = socket.GetLocalAddress().GetPort();
  Fd client = kxnettest::UdpClient();
  char buf[64];

  EXPECT_EQ(socket.Read(buf, sizeof buf, KxTimePeriod::FromMilliseconds(20)), 0);  // nothing came
  EXPECT_EQ(socket.GetRemoteAddress().ToString(), "127.0.0.1:9");                 // unchanged

  ASSERT_TRUE(kxnettest::SendDatagram(client.Get(), port, "hello"));
  ASSERT_EQ(socket.Read(buf, sizeof buf, KxTimePeriod(0, 0, 0, 1)), 5);
  EXPECT_EQ(socket.GetRemoteAddress().ToString(), "127.0.0.1:" + std::to_string(kxnettest::LocalPort(client.Get())));
  EXPECT_EQ(socket.Write("world", 5), 5);
  bool ok = false;
  EXPECT_EQ(kxnettest::RecvDatagram(client.Get(), ok), "world");
  EXPECT_TRUE(ok);

  // A datagram larger than the buffer is cut; the rest is lost.
  ASSERT_TRUE(kxnettest::SendDatagram(client.Get(), port, "0123456789"));
  KxInetAddress from;
  // ReadFrom has no time limit; waiting first turns a lost datagram into a failure instead of a
  // hang.
  ASSERT_TRUE(kxnettest::WaitReadable(socket.GetHandle(), 1000));
  EXPECT_EQ(socket.ReadFrom(buf, 4, from), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // 0 shows that the remaining "456789" was not kept for a later read.
  EXPECT_EQ(socket.Read(buf, sizeof buf, KxTimePeriod::FromMilliseconds(20)), 0);

  EXPECT_THROW(socket.WriteTo(KxInetAddress("::1", 9), "x", 1), KxNetworkException);

  socket.Close();
  const KxInetAddress before = socket.GetRemoteAddress();
  // A closed socket gives -1, unlike the 0 of a time-out above.
  EXPECT_EQ(socket.Read(buf, sizeof buf, KxTimePeriod::FromMilliseconds(20)), -1);
  EXPECT_LT(socket.Read(buf, sizeof buf), 0);  // a failed receive leaves the peer
  EXPECT_EQ(socket.GetRemoteAddress(), before);
}

TEST(KxUdpSocketTest, FailedConstructionThrowsAndLeaksNothing) {
  KxUdpSocket first{KxInetAddress(), KxInetAddress()};
  const uint16_t port = first.GetLocalAddress().GetPort();
  // Taken while the first socket is open, so that socket is in both counts and cancels out.
  const int before = OpenDescriptors();
  try {
    KxUdpSocket second(KxInetAddress(0u, port), KxInetAddress());
    ADD_FAILURE() << "bound a busy port";
  } catch (const KxNetworkException& e) {
    EXPECT_EQ(std::string(e.what()), "Bind failed: " + std::to_string(EADDRINUSE) + " (port " + std::to_string(port) +
                                         ": address already in use)");
  }
  EXPECT_EQ(OpenDescriptors(), before);
  first.Close();
}

}  // namespace
