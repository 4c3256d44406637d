// The framework's transport between processes, with two framework objects
// on hubs of their own in one process (as two processes would be).

#include "KxTcpTransport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PortReservation.h"
#include "KxCommFrameworkFactory.h"
#include "KxFileSystem.h"
#include "KxInProcessFramework.h"
#include "LogCapture.h"
#include "LoopbackClient.h"
#include "ResetPlatform.h"
#include "TempCwd.h"
#include "TestEchoService_test.h"

namespace {

// Judges by the connect alone: true means that something listens, not that a peer would pass the
// handshake.
bool Accepts(uint16_t port) { return kxtest::LoopbackClient(port).connectError() == 0; }

// A framework on a hub of its own, opened at `port` (0: none).
std::shared_ptr<KxInProcessFramework> Framework(uint16_t port) {
  // The separate hub keeps two frameworks of one test from finding each other in the process, so
  // their calls must take the TCP path.
  auto f = KxInProcessFramework::Create(KxCommHub::Create(), 2);
  if (port) {
    f->Close();
    f->SetCommunicationPort(port);
    f->Open();
  }
  return f;
}

class TcpTransportTest : public ::testing::Test {
 protected:
  // LocatePorts gives 1 and then the reserved port for this file, so a search has to get past an
  // entry without the service.
  void SetUp() override {
    kxtest::ResetPlatform();
    kxtest::WriteFile("kestrion.ini", "[CommFramework]\nMethodTimeout=5\nRetryTimes=2\n[CommPorts]\nOther=1\nEcho=" +
                                          std::to_string(port) + "\n");
  }
  void TearDown() override { kxtest::ResetPlatform(); }
  // Must run before Framework, because a transport reads its key once, when it is created.
  void WriteKey() { KxFileSystem::WriteFileAtomically("kestrion.key", std::string(32, 'q'), 0600); }

  kxtest::TempCwd cwd;
  // Held until the test ends: the transport binds beside it.
  kxtest::PortReservation reserved;
  // Initialised from reserved, so it must stay declared after it.
  uint16_t port = reserved.Port();
};

TEST_F(TcpTransportTest, LocatePortsInFileOrderThenTheFrameworkPort) {
  // B stands before A and its port comes first, so the order is the file's, not the alphabet's.
  // "Bad=x" is skipped, and 7001 comes last although its section is first.
  kxtest::WriteFile("ports.ini", "[CommFramework]\nPort=7001\n[CommPorts]\nB=7003\nA=7002\nBad=x\n");
  EXPECT_EQ(KxTcpTransport::LocatePorts("ports.ini"), (std::vector<uint16_t>{7003, 7002, 7001}));
  EXPECT_TRUE(KxTcpTransport::LocatePorts("missing.ini").empty());
}

TEST_F(TcpTransportTest, WithoutAKeyFileNothingListens) {
  kxtest::LogCapture log("CommFramework");
  auto server = Framework(port);
  EXPECT_EQ(server->Transport(), nullptr);
  EXPECT_FALSE(Accepts(port));
  EXPECT_TRUE(log.Contains("does not listen for other processes: the key file \"kestrion.key\" cannot be read"));
  server->Close();
}

TEST_F(TcpTransportTest, AServiceIsReachedAcrossFrameworksAndLostWithItsConnection) {
  WriteKey();
  auto server = Framework(port);
  auto client = Framework(0);
  ASSERT_NE(server->Transport(), nullptr);
  ASSERT_NE(client->Transport(), nullptr);
  EXPECT_TRUE(server->Transport()->IsListening());
  EXPECT_FALSE(client->Transport()->IsListening());
  EXPECT_FALSE(Accepts(client->GetEndpoint().GetPort()));  // reserved, not listening
  KxTestEcho echo;
  {
    // The binding is in force only in this block, so the service opens on the server's framework
    // and the proxy below is made on the client's.
    KxCommFrameworkBinding bind(server);
    ASSERT_EQ(echo.Open(), 0u);
  }
  std::unique_ptr<KxTestEchoProxy> proxy;
  {
    KxCommFrameworkBinding bind(client);
    proxy = std::make_unique<KxTestEchoProxy>();
  }
  KxWString out;
  EXPECT_EQ(proxy->Echo(L"hi", out), 0u);
  EXPECT_EQ(out, L"hi!");
  EXPECT_TRUE(client->Transport()->HasPeer(port));
  // The server files the connection under the client's reserved port, taken from the hello. This
  // cannot race: the echo was answered by the read loop, which starts after Adopt.
  EXPECT_TRUE(server->Transport()->HasPeer(client->GetEndpoint().GetPort()));

  // The server's framework goes: calls fail to connect.
  {
    KxCommFrameworkBinding bind(server);
    echo.Close();
  }
  server->Close();
  EXPECT_EQ(proxy->Echo(L"again", out), ERR_COMMF_COULDNT_CONNECT);
  proxy.reset();
  client->Close();
}

TEST_F(TcpTransportTest, AFrameworkWithAnotherKeyIsRefused) {
  WriteKey();
  auto server = Framework(port);
  KxTestEcho echo;
  {
    KxCommFrameworkBinding bind(server);
    ASSERT_EQ(echo.Open(), 0u);
  }
  // The server has already loaded the first key and keeps it; only the client created below reads
  // this one.
  KxFileSystem::WriteFileAtomically("kestrion.key", std::string(32, 'z'), 0600);
  kxtest::LogCapture log("CommFramework");
  auto client = Framework(0);
  std::unique_ptr<KxTestEchoProxy> proxy;
  {
    KxCommFrameworkBinding bind(client);
    proxy = std::make_unique<KxTestEchoProxy>();
  }
  KxWString out;
  EXPECT_EQ(proxy->Echo(L"hi", out), ERR_COMMF_COULDNT_CONNECT);
  // The refused connection must not have let any message through to the service.
  EXPECT_EQ(echo.m_calls.load(), 0);
  EXPECT_TRUE(log.Contains("failed authentication"));
  proxy.reset();
  client->Close();
  {
    KxCommFrameworkBinding bind(server);
    echo.Close();
  }
  server->Close();
}

}  // namespace
