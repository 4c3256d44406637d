/*
 * Runs TLS sessions through the SSLContext and SSLConnection wrappers and checks their I/O
 * results, the exceptions they throw and the state of OpenSSL's error queue. The fixture tests
 * hold both ends in one thread over a non-blocking socket pair: contexts are configured first,
 * then connections are created from them, given a socket and a role, and driven through the
 * handshake together. The interoperation tests run the openssl tool as a child process and talk to
 * it over blocking loopback sockets with timeouts. The queue is per thread, so an error left
 * behind by one call could be mistaken for the failure of a later one.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "CryptoTestSupport.h"
#include "Exception.h"
#include "SSLConnection.h"
#include "SSLContext.h"
#include "StdIOFile.h"
#include "TempCwd.h"

namespace {

using namespace kstr::Crypto;
using IO = SSLConnection::IOResult;
using Method = SSLContext::Method;

// A server context with a fresh self-signed P-384 certificate, a client
// context, and one connected (non-blocking) pair of connections.
class CryptoSSL : public ::testing::Test {
 protected:
  // No connection is made here, so a test can still replace or configure either context before it
  // calls Connect.
  void SetUp() override {
    key = cryptotest::MakeKey();
    cert = cryptotest::MakeCert(*key, "localhost");
    serverCtx = SSLContext::Create(Method::SSLV23Server);
    serverCtx->UseCert(*cert);
    serverCtx->UsePrivateKey(*key);
    clientCtx = SSLContext::Create(Method::SSLV23Client);
  }

  // Context settings must be complete before this call, because the connections are created from
  // the contexts as they stand. Socket 0 is the server's end and socket 1 the client's; ReadSome
  // and the tests that close socket 1 depend on that. A failed handshake throws out of this
  // function.
  void Connect() {
    server = serverCtx->CreateConnection();
    client = clientCtx->CreateConnection();
    server->SetFD(sockets[0]);
    server->SetAcceptState();
    client->SetFD(sockets[1]);
    client->SetConnectState();
    cryptotest::Handshake(*server, *client);
  }

  // Reads until data arrives (bounded).
  template <class F>
  static void ExpectSysException(F call, const std::string& name, int error) {
    // Only SysException is examined; an exception of another type leaves the helper and fails the
    // test in the framework.
    try {
      call();
      ADD_FAILURE() << "no throw";
    } catch (const kstr::SysException& e) {
      EXPECT_EQ(e.GetCall(), name);
      EXPECT_EQ(e.GetError(), error);
    }
  }

  // Reading comes before polling, because decrypted data may already sit inside the connection
  // while the socket itself is quiet. With 100 tries of at most 100 ms the wait is limited to
  // about 10 seconds. The end of the stream also counts as Success and gives an empty string,
  // which stays distinct from the marker returned when the tries run out.
  std::string ReadSome(SSLConnection& conn) {
    char buf[256];
    for (int i = 0; i < 100; ++i) {
      std::size_t n = 0;
      if (conn.Read(buf, sizeof buf, n) == IO::Success) return std::string(buf, n);
      pollfd p = {conn.Ptr() == server->Ptr() ? sockets[0] : sockets[1], POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return "<nothing>";
  }

  // Members are destroyed in reverse order: the connections first, then the sockets, then the
  // contexts.
  kstr::owning_ptr<EVPKey> key;
  kstr::owning_ptr<X509Cert> cert;
  kstr::owning_ptr<SSLContext> serverCtx;
  kstr::owning_ptr<SSLContext> clientCtx;
  cryptotest::SocketPair sockets;
  kstr::owning_ptr<SSLConnection> server;
  kstr::owning_ptr<SSLConnection> client;
};

TEST_F(CryptoSSL, TLSV12ContextHasTheBaselineSettingsAndUsesP384) {
  serverCtx = SSLContext::Create(Method::TLSV12);
  serverCtx->UseCert(*cert);
  serverCtx->UsePrivateKey(*key);
  EXPECT_TRUE(SSL_CTX_get_options(serverCtx->Ptr()) & SSL_OP_NO_SSLv3);
  const long mode = SSL_CTX_get_mode(serverCtx->Ptr());
  // Comparing with the whole mask demands all three of its bits; a plain non-zero test would pass
  // with just one.
  EXPECT_EQ(mode & 0x13, 0x13);
  // OpenSSL sets auto-retry by default, so the context has to clear it. Without it, a record that
  // carries no application data makes a read return WantRead instead of blocking for the next one.
  EXPECT_EQ(mode & SSL_MODE_AUTO_RETRY, 0);
  clientCtx = SSLContext::Create(Method::TLSV12Client);
  Connect();
  EXPECT_EQ(SSL_get_negotiated_group(server->Ptr()), NID_secp384r1);
  // Pins the number itself as well as the constant.
  EXPECT_EQ(SSL_get_negotiated_group(server->Ptr()), 715);
  EXPECT_EQ(SSL_version(client->Ptr()), TLS1_2_VERSION);
  // TLS 1.2 cipher names include the key exchange, which TLS 1.3 names do not, so this check
  // relies on the client context being limited to 1.2.
  EXPECT_NE(std::string(client->GetCipher()).find("ECDHE"), std::string::npos) << client->GetCipher();
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST_F(CryptoSSL, RemovedAndUnknownMethodsThrow) {
  const int rejected[] = {Method::SSLV2, Method::SSLV2Server, Method::SSLV2Client, Method::SSLV3,
                          Method::SSLV3Server, Method::SSLV3Client, 15, -1};
  for (int type : rejected) {
    EXPECT_THROW(SSLContext::Create(static_cast<Method::Type>(type)), Exception) << type;
    // The exception must take the OpenSSL errors with it and leave the queue empty.
    EXPECT_EQ(ERR_get_error(), 0u);
  }
  const Method::Type accepted[] = {Method::TLSV1, Method::TLSV1Server, Method::TLSV1Client, Method::SSLV23,
                                   Method::SSLV23Server, Method::SSLV23Client, Method::TLSV12,
                                   Method::TLSV12Server, Method::TLSV12Client};
  for (Method::Type type : accepted) EXPECT_NE(SSLContext::Create(type), nullptr) << type;
}

TEST_F(CryptoSSL, CheckPrivateKeyReportsAMismatchWithoutThrowing) {
  EXPECT_TRUE(serverCtx->CheckPrivateKey());
  kstr::owning_ptr<SSLContext> ctx = SSLContext::Create(Method::SSLV23Server);
  // With neither certificate nor key installed the answer is false, not an exception.
  EXPECT_FALSE(ctx->CheckPrivateKey());
  ctx->UseCert(*cert);
  auto otherKey = cryptotest::MakeKey();
  // Installing a key that does not fit the certificate is refused, so pair
  // a certificate with a key the other way round.
  kstr::owning_ptr<SSLContext> mismatched = SSLContext::Create(Method::SSLV23Server);
  mismatched->UsePrivateKey(*otherKey);
  mismatched->UseCert(*cert);
  // Starts as true so that the false expected below can only come from the call.
  bool fits = true;
  EXPECT_NO_THROW(fits = mismatched->CheckPrivateKey());
  EXPECT_FALSE(fits);
  // Drops anything the mismatch queued, so that later tests in this thread start with an empty
  // queue.
  ERR_clear_error();
}

TEST_F(CryptoSSL, DataFlowsBothWays) {
  Connect();
  std::size_t n = 0;
  ASSERT_EQ(client->Write("ping", 4, n), IO::Success);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(ReadSome(*server), "ping");
  ASSERT_EQ(server->Write("pong", 4, n), IO::Success);
  EXPECT_EQ(ReadSome(*client), "pong");
  auto peer = client->GetPeerCert();
  EXPECT_EQ(X509_cmp(peer->Ptr(), cert->Ptr()), 0);
  // No verify mode was set on the client, so the handshake completes although the certificate is
  // not trusted; the verdict is still recorded and can be asked for.
  EXPECT_EQ(client->GetVerifyResult(), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  try {
    // The server did not request a client certificate, so there is none to return. OpenSSL queues
    // no error for that, hence the ZeroErrcode type.
    server->GetPeerCert();
    FAIL() << "no throw";
  } catch (const CryptoException& e) {
    EXPECT_EQ(e.GetType(), CryptoException::ZeroErrcode);
  }
}

TEST_F(CryptoSSL, ReadAfterCloseNotifyEndsAndWriteThenFails) {
  Connect();
  bool final = true;
  // This sends the client's close_notify. The server's has not arrived yet, so the shutdown is
  // only half done and final becomes false.
  ASSERT_EQ(client->Shutdown(final, false), IO::Success);
  EXPECT_FALSE(final);
  sockets.Close(1);
  // A non-zero start value shows that Read really stores the zero.
  std::size_t n = 99;
  char buf[16];
  // The end of the stream is reported as Success with zero bytes, so callers have to look at n as
  // well as at the result.
  EXPECT_EQ(server->Read(buf, sizeof buf, n), IO::Success);
  EXPECT_EQ(n, 0u);
  // A received close_notify closes only the peer's direction, so TLS still lets the server write;
  // the failure comes from the closed socket and carries its errno value.
  ExpectSysException([&] { server->Write("x", 1, n); }, "SSLConnection::HandleIOError", 32);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ERR_get_error(), 0u);
}

// A program that does not ignore SIGPIPE must survive a write to a closed
// peer: the signal is blocked here and must not be left pending.
TEST_F(CryptoSSL, AWriteToAClosedPeerRaisesNoSignal) {
  Connect();
  sockets.Close(1);
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  // The default action makes the test independent of whether the process ignores SIGPIPE; the
  // previous one is saved for restoring.
  sigaction(SIGPIPE, &dfl, &old);
  sigset_t pipe, oldMask;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // While blocked, a raised SIGPIPE stays pending instead of ending the process, so it can be
  // observed afterwards.
  pthread_sigmask(SIG_BLOCK, &pipe, &oldMask);
  std::size_t n = 0;
  // The outcome of the writes does not matter here, so their exceptions are swallowed; only the
  // signal is of interest.
  for (int i = 0; i < 3; ++i) {
    try {
      server->Write("payload", 7, n);
    } catch (const kstr::SysException&) {
    }
  }
  sigset_t pending;
  sigpending(&pending);
  const bool raised = sigismember(&pending, SIGPIPE) == 1;
  // A pending signal has to be consumed before the old mask returns, or it would be delivered with
  // the default action and kill the test program. The zero timeout keeps sigtimedwait from
  // waiting.
  if (raised) {
    const timespec none{0, 0};
    sigtimedwait(&pipe, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  ERR_clear_error();
  // Checked last, after the mask and the action are restored for the tests that follow.
  EXPECT_FALSE(raised);
}

TEST_F(CryptoSSL, ReadAfterPeerDroppedWithoutCloseNotifyEnds) {
  Connect();
  std::size_t n = 99;
  char buf[16];
  // Take the server's session tickets first: closing a socket with unread
  // data resets the connection instead of ending it.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(client->Read(buf, sizeof buf, n), IO::WantRead);
  sockets.Close(1);
  // A socket that ends without close_notify gives the same result as an orderly close: Success,
  // zero bytes and an empty queue.
  EXPECT_EQ(server->Read(buf, sizeof buf, n), IO::Success);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST_F(CryptoSSL, NonBlockingIOReportsWants) {
  Connect();
  std::size_t n = 99;
  char buf[16];
  EXPECT_EQ(server->Read(buf, sizeof buf, n), IO::WantRead);
  EXPECT_EQ(n, 0u);
  // 16384 bytes is the largest plaintext of one TLS record. A chunk therefore never needs a second
  // record, and a write that blocks has no finished part to report in n.
  const std::string chunk(16384, 'x');
  IO::Type r = IO::Success;
  // Nobody reads on the server side, so the socket buffers fill up and the loop ends with
  // WantWrite. The limit of 1000 chunks, about 16 MB, stops it if that never happens.
  for (int i = 0; i < 1000 && r == IO::Success; ++i) r = client->Write(chunk.data(), chunk.size(), n);
  EXPECT_EQ(r, IO::WantWrite);
  EXPECT_EQ(n, 0u);
}

TEST_F(CryptoSSL, ShutdownOfBothSides) {
  Connect();
  bool final = true;
  ASSERT_EQ(client->Shutdown(final, false), IO::Success);
  EXPECT_FALSE(final);
  std::size_t n = 99;
  char buf[16];
  ASSERT_EQ(server->Read(buf, sizeof buf, n), IO::Success);
  EXPECT_EQ(n, 0u);
  // The server has already read the client's close_notify, so sending its own completes both
  // directions at once.
  ASSERT_EQ(server->Shutdown(final, false), IO::Success);
  EXPECT_TRUE(final);
  // Without auto-retry the session tickets read first surface as WantRead.
  IO::Type r = IO::WantRead;
  // The client's close_notify went out in the first call; these calls look for the server's.
  for (int i = 0; i < 10 && r == IO::WantRead; ++i) r = client->Shutdown(final, true);
  ASSERT_EQ(r, IO::Success);
  EXPECT_TRUE(final);
}

TEST_F(CryptoSSL, ShutdownAfterThePeerDroppedTheConnection) {
  Connect();
  sockets.Close(1);
  bool final = false;
  // The close_notify cannot be sent because the peer's socket is closed, so the system error
  // surfaces under the name of the OpenSSL call.
  ExpectSysException([&] { server->Shutdown(final, false); }, "SSL_shutdown", EPIPE);
  // With the second argument true, the same dead connection counts as finished instead of
  // throwing.
  EXPECT_EQ(server->Shutdown(final, true), IO::Success);
  EXPECT_TRUE(final);
}

// Filled by RejectAll, whose signature has no user argument to carry a result. The value -1 means
// that the callback has not run.
int g_depth = -1;
// Returning 0 overrules OpenSSL's verdict and makes the handshake fail.
int RejectAll(int, X509StoreContext* ctx) {
  g_depth = ctx->GetErrorDepth();
  EXPECT_NE(ctx->GetCurrentCert(), nullptr);
  return 0;
}
// Returns OpenSSL's own verdict, so the handshake succeeds only if the peer's chain leads to a
// trusted certificate.
int KeepVerdict(int ok, X509StoreContext*) { return ok; }
// Takes the place of the whole chain check, so its return value alone decides. The argument is the
// counter registered together with the callback.
int AcceptAll(X509StoreContext* ctx, void* arg) {
  *static_cast<int*>(arg) += 1;
  EXPECT_EQ(ctx->GetCertificate().GetSubjectName().GetOneLine(), "CN = localhost");
  return 1;
}

TEST_F(CryptoSSL, VerificationCallbacksDecide) {
  clientCtx->SetVerify(SSL_VERIFY_PEER, RejectAll);
  EXPECT_THROW(Connect(), Exception);
  // Depth 0 is the peer's own certificate; being self-signed, it is the whole chain.
  EXPECT_EQ(g_depth, 0);
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST_F(CryptoSSL, TrustedPeerPassesVerification) {
  clientCtx->SetVerify(SSL_VERIFY_PEER, KeepVerdict);
  // A self-signed certificate in the store acts as its own trust anchor, which turns the
  // self-signed error into X509_V_OK.
  clientCtx->GetCertStore()->AddCert(*cert);
  Connect();
  EXPECT_EQ(client->GetVerifyResult(), X509_V_OK);
}

TEST_F(CryptoSSL, CertVerifyCallbackReplacesChainVerification) {
  int calls = 0;
  // RejectAll would break the handshake if it ran, so a successful Connect shows that the other
  // callback replaced it.
  clientCtx->SetVerify(SSL_VERIFY_PEER, RejectAll);
  clientCtx->SetCertVerifyCallback(AcceptAll, &calls);
  Connect();
  EXPECT_EQ(calls, 1);
}

std::string g_servername;
int RecordServername(SSL* ssl, int*, void* arg) {
  EXPECT_EQ(arg, nullptr);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // The name is null when the client sent none, and a std::string must not be assigned a null
  // pointer.
  g_servername = name ? name : "";
  return SSL_TLSEXT_ERR_OK;
}

TEST_F(CryptoSSL, ServernameReachesTheServerCallback) {
  int ad = 0;
  int arg = 0;
  serverCtx->SetServernameCallback(RecordServername, &ad, &arg);
  // The steps of Connect are written out because the host name must be set between creating the
  // client and the handshake: it travels in the first client message.
  server = serverCtx->CreateConnection();
  client = clientCtx->CreateConnection();
  server->SetFD(sockets[0]);
  server->SetAcceptState();
  client->SetFD(sockets[1]);
  client->SetConnectState();
  client->SetTLSextHostname("name.example");
  cryptotest::Handshake(*server, *client);
  EXPECT_EQ(g_servername, "name.example");
}

TEST_F(CryptoSSL, CipherStringIsForwardedAndBadOnesIgnored) {
  clientCtx->SetCipherString("ECDHE-ECDSA-AES128-GCM-SHA256");
  // A string that matches no cipher must leave the earlier list in force.
  clientCtx->SetCipherString("no-such-cipher");
  // The cipher string does not govern TLS 1.3 suites, so the session is held to 1.2 for the choice
  // to show.
  SSL_CTX_set_max_proto_version(clientCtx->Ptr(), TLS1_2_VERSION);
  EXPECT_EQ(ERR_get_error(), 0u) << "SetCipherString leaves nothing queued";
  Connect();
  EXPECT_STREQ(client->GetCipher(), "ECDHE-ECDSA-AES128-GCM-SHA256");
}

// ---- Interoperation with the openssl command-line tool on loopback.

// A listening TCP socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  // The port is left at zero, so the system picks a free one and getsockname reads it back. A
  // failure is recorded without stopping, since gtest's fatal assertions cannot be used in a
  // constructor.
  Listener() : fd(::socket(AF_INET, SOCK_STREAM, 0)), port(0) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd;
  int port;
};

// Bounds every blocking read and write on fd.
void SetTimeouts(int fd) {
  // After five seconds a stalled call fails, so a silent peer cannot hang the test.
  timeval tv = {5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A P-384 key and self-signed certificate made by the openssl tool.
void MakeCliCertificate(const kxtest::TempCwd& dir) {
  // The -nodes option leaves the key unencrypted, so that neither the tool nor the code loading it
  // needs a passphrase.
  cryptotest::ChildProcess req({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384",
                                "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days", "1", "-subj",
                                "/CN=localhost"},
                               dir.path(), "");
  const int status = req.Wait(20000);
  // A fatal assertion leaves only this function; callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop as well. The exit status has meaning only if the process exited normally.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "openssl req failed";
}

TEST(CryptoSSLInterop, OpensslClientTalksToWrapperServer) {
  kxtest::TempCwd dir;
  ASSERT_NO_FATAL_FAILURE(MakeCliCertificate(dir));
  kstr::owning_ptr<SSLContext> ctx = SSLContext::Create(Method::SSLV23Server);
  ctx->UseCert("cert.pem");
  ctx->UsePrivateKey("key.pem", SSL_FILETYPE_PEM);
  ASSERT_TRUE(ctx->CheckPrivateKey());
  EXPECT_THROW(ctx->UseCert("missing.pem"), Exception);

  // It must be listening before the child starts; the connection then waits in the backlog until
  // accept.
  Listener listener;
  cryptotest::ChildProcess client(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port), "-tls1_2"}, dir.path(),
      "hello wrapper\n");
  // Limits the wait for the child, because accept alone would block for good if it never
  // connected.
  pollfd p = {listener.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "s_client did not connect";
  const int fd = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  SetTimeouts(fd);
  {
    kstr::owning_ptr<SSLConnection> conn = ctx->CreateConnection();
    conn->SetFD(fd);
    conn->SetAcceptState();
    // The socket is blocking, so a single call carries the handshake through.
    ASSERT_EQ(conn->Accept(), IO::Success);
    EXPECT_EQ(SSL_version(conn->Ptr()), TLS1_2_VERSION);
    std::string got;
    char buf[256];
    std::size_t n = 0;
    // TLS delivers a byte stream, so the line may arrive in several pieces. Zero bytes mean that
    // the peer has ended, and without the break the loop would not finish.
    while (got.find('\n') == std::string::npos) {
      ASSERT_EQ(conn->Read(buf, sizeof buf, n), IO::Success);
      if (n == 0) break;
      got.append(buf, n);
    }
    EXPECT_EQ(got, "hello wrapper\n");
    bool final = false;
    // The close_notify and the close of the socket after it let s_client end by itself.
    conn->Shutdown(final, false);
  }
  ::close(fd);
  EXPECT_NE(client.Wait(10000), -1) << "s_client did not end";
}

TEST(CryptoSSLInterop, WrapperClientTalksToOpensslServer) {
  kxtest::TempCwd dir;
  ASSERT_NO_FATAL_FAILURE(MakeCliCertificate(dir));
  // Port 0 lets s_server choose a free port, which is then read from its output.
  cryptotest::ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "cert.pem", "-key",
                                   "key.pem", "-www", "-naccept", "1"},
                                  dir.path(), "", true);
  const std::string banner = server.WaitForOutput("ACCEPT", 20000);
  const std::size_t colon = banner.find("ACCEPT 127.0.0.1:");
  ASSERT_NE(colon, std::string::npos) << banner;
  // The text searched for is 17 characters long, so adding 17 to its position reaches the first
  // digit of the port; stoi stops at the first character that is not a digit.
  const int port = std::stoi(banner.substr(colon + 17));

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SetTimeouts(fd);
  std::string response;
  {
    kstr::owning_ptr<SSLContext> ctx = SSLContext::Create(Method::TLSV12Client);
    ctx->SetVerify(SSL_VERIFY_PEER, KeepVerdict);
    kstr::StdIOFile pem("cert.pem", "r");
    // The temporary certificate is destroyed after this statement, so the store has to keep a
    // reference of its own for the handshake.
    ctx->GetCertStore()->AddCert(*X509Cert::Create(pem));
    kstr::owning_ptr<SSLConnection> conn = ctx->CreateConnection();
    conn->SetFD(fd);
    conn->SetConnectState();
    conn->SetTLSextHostname("localhost");
    ASSERT_EQ(conn->Connect(), IO::Success);
    EXPECT_EQ(conn->GetVerifyResult(), X509_V_OK);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    std::size_t n = 0;
    ASSERT_EQ(conn->Write(request.data(), request.size(), n), IO::Success);
    EXPECT_EQ(n, request.size());
    char buf[4096];
    // An HTTP/1.0 response ends when the server closes, so zero bytes mark it as complete.
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(conn->Read(buf, sizeof buf, n), IO::Success);
      if (n == 0) break;
      response.append(buf, n);
    }
  }
  ::close(fd);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(response.rfind("HTTP/1.0 200 ok", 0), 0u) << response.substr(0, 200);
  EXPECT_NE(response.find("TLSv1.2"), std::string::npos);
  EXPECT_NE(server.Wait(10000), -1) << "s_server did not end";
}

}  // namespace
