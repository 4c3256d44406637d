// The loopback TCP transport: a test process reaches a DirHost child in
// framework mode through a remote proxy. (Named DirHostProgramTransportTest so that
// it runs alone with the other runs of the program: one pid file.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "PortReservation.h"
#include "KxCommFrameworkFactory.h"
#include "KxCommParameters.h"
#include "KxDAServiceFactory.h"
#include "KxDAServiceProxy.h"
#include "KxFileSystem.h"
#include "KxInProcessFramework.h"
#include "KxRemoteProxy.h"
#include "KxTcpTransport.h"
#include "ResetPlatform.h"
#include "Subprocess.h"
#include "TempCwd.h"
#include "WaitFor.h"

namespace {

typedef KxProxy<KxDAServiceBase> DAHandle;
typedef KxRemoteProxy<KxDAServiceBase, KxDAServiceProxy> DARemoteHandle;

int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{};
  tv.tv_sec = 10;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// Reads wait longer than the server's 5-second handshake limit.
void Patience(int fd) {
  timeval tv{};
  tv.tv_sec = 15;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// True when the peer closes the connection (rather than the read timing out).
bool ClosedByPeer(int fd) {
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// Whether /proc/net/tcp shows a listener on 127.0.0.1:port.
bool ListensOnLoopbackOnly(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[32], any[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::snprintf(any, sizeof any, ":%04X", port);
  bool loopback = false, other = false;
  while (std::getline(in, line)) {
    std::istringstream is(line);
    std::string slot, local, remote, state;
    is >> slot >> local >> remote >> state;
    if (state != "0A" || local.size() < 5 || local.compare(local.size() - 5, 5, any) != 0) continue;
    (local == want ? loopback : other) = true;
  }
  return loopback && !other;
}


class DirHostProgramTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::ResetPlatform();
    kxtest::WriteFile("kestrion.ini", "[PolicyServer]\nName=127.0.0.1\nPort=18001\nWaitTimeMinutes=0\n"
                                      "LocalServerIP=10.0.0.5\n[CommFramework]\nMethodTimeout=20\nRetryTimes=2\n"
                                      "RetrySleepTime=10\n[CommPorts]\nKestrionDAService=" +
                                          std::to_string(port) + "\n");
    kxtest::WriteIni("das.ini", {{"DAS", {{"MaxThreads", "2"}, {"RestListenPort", std::to_string(rest.Port())}}}});
    key = std::string(32, 'k');
    KxFileSystem::WriteFileAtomically("kestrion.key", key, 0600);
  }
  void TearDown() override {
    if (handle) g_KxDAServiceFactory.DeleteProxy(handle);
    if (pid > 0) {
      kill(pid, SIGKILL);
      kxtest::WaitProgram(pid);
    }
    kxtest::ResetPlatform();
  }
  void StartChild() {
    pid = kxtest::StartProgram({DIRHOST_PROGRAM}, cwd.path() + "/dirhost.log");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(kxtest::WaitFor(
        [&] {
          const int fd = ConnectTo(port);
          if (fd >= 0) ::close(fd);
          return fd >= 0;
        },
        30000));
    handle = static_cast<DAHandle*>(g_KxDAServiceFactory.CreateProxy(REMOTE));
  }

  kxtest::TempCwd cwd;
  // Held until the test ends: the transport binds beside it.
  kxtest::PortReservation reserved, rest;  // the transport's and the REST trigger's
  uint16_t port = reserved.Port();
  std::string key;
  pid_t pid = -1;
  DAHandle* handle = nullptr;
};

TEST_F(DirHostProgramTransportTest, ARemoteProxyReachesTheServiceInAnotherProcess) {
  StartChild();
  ASSERT_NE(dynamic_cast<DARemoteHandle*>(handle), nullptr);
  DASStatusData status;
  status.lastError = 77;
  ASSERT_TRUE(kxtest::WaitFor([&] { return (*handle)->GetStatus(status) == 0; }, 30000));
  EXPECT_NE(status.lastError, 77u);
  EXPECT_EQ((*handle)->Update(L"", 0), 0u);
  int version = 0;
  EXPECT_EQ((*handle)->GetVersion(version), 0u);
  EXPECT_EQ(version, 5);
  EXPECT_TRUE(ListensOnLoopbackOnly(port));
  // This process reached the child through its own framework's transport.
  auto transport = KxCommFrameworkFactory::Default()->Transport();
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->HasPeer(port));
}

TEST_F(DirHostProgramTransportTest, PeersWithoutTheKeyAndOversizedFramesAreClosed) {
  StartChild();
  DASStatusData status;
  ASSERT_TRUE(kxtest::WaitFor([&] { return (*handle)->GetStatus(status) == 0; }, 30000));

  // A frame sent straight away, without the challenge: closed, never answered.
  KxMessage frame(KxMessage::METHOD, 0);
  frame << KxDAServiceMethods::UPDATE << KxWString(L"") << uint16_t(0);
  int fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  ::send(fd, frame.Buffer().data(), frame.Buffer().size(), MSG_NOSIGNAL);
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);

  // The wrong key: the server's proof does not check out, and ours fails.
  fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(KxTcpTransport::AuthenticateAsClient(fd, std::string(32, 'x'), 1, port));
  Patience(fd);
  const std::string forged(32, 'p');  // a proof made without the key
  ::send(fd, forged.data(), forged.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);

  // With the key: a frame over 16 MiB closes the connection.
  fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(KxTcpTransport::AuthenticateAsClient(fd, key, 1, port));
  Patience(fd);
  unsigned char header[40] = {0x19, 0x04, 0x02, 0x70, 0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
  ::send(fd, header, sizeof header, MSG_NOSIGNAL);
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);

  // The service still answers the authenticated proxy.
  EXPECT_EQ((*handle)->GetStatus(status), 0u);
}

TEST_F(DirHostProgramTransportTest, KillingTheChildEndsAWaitingCall) {
  StartChild();
  DASStatusData status;
  ASSERT_TRUE(kxtest::WaitFor([&] { return (*handle)->GetStatus(status) == 0; }, 30000));
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // The stop takes effect when a thread of the child next enters the
  // kernel: until then the child may still answer.
  int stopped = 0;
  ASSERT_EQ(waitpid(pid, &stopped, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(stopped));
  KxErrorCode code = 0;
  std::thread call([&] { code = (*handle)->GetStatus(status); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  kxtest::WaitProgram(pid);
  pid = -1;
  call.join();
  EXPECT_EQ(code, ERR_COMMF_COULDNT_CONNECT);
}

}  // namespace
