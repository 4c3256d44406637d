/*
 * Runs KxSSLSocket through real handshakes over loopback, once per certificate source. The
 * file-mode tests start an HTTPS server in this process and reach it with the openssl and curl
 * programs and with KxSSLSocket clients. The object-mode tests accept on a second thread while the
 * test body connects, since each side of a handshake waits for the other. Both fixtures make new
 * keys and certificates for each test, and failures are compared as the text of the exception
 * thrown.
 */
#include "KxSSLSocket.h"

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ASN1UtcTime.h"
#include "CryptoTestSupport.h"
#include "EVPMessageDigest.h"
#include "HttpTestSupport.h"
#include "KxBStream.h"
#include "KxHttpRequest.h"
#include "KxNetworkException.h"
#include "KxSSLTimeoutSocket.h"
#include "LogCapture.h"
#include "TempCwd.h"
#include "TlsTestSupport.h"
#include "X509Cert.h"

using kstr::Crypto::EVPKey;
using kstr::Crypto::StackOf_X509Cert;
using kstr::Crypto::X509Cert;

namespace {

// Bounds the accept and the timed reads of the object-mode tests, so a peer that never arrives
// ends the test instead of hanging it.
const KxTimePeriod kSslFive(0, 0, 0, 5);
// What the HTTPS fixture's server and its clients allow each step. Every wait
// ends as soon as its condition holds; on a loaded machine a handshake under
// the sanitizers can take seconds, and a server that gave up on an idle
// client after 5 s left that client writing into a closed connection.
constexpr int kPatientSeconds = 60;
// 60 * 1000 = 60000, for the child process waits, which take milliseconds.
constexpr int kPatientMs = kPatientSeconds * 1000;

// Turns a throw into text: the exception's message, or "" when `body` finishes. Callers that look
// for a prefix with find() == 0 therefore also fail when nothing was thrown, because "" gives
// npos. Other exception types pass through.
std::string NetworkError(const std::function<void()>& body) {
  try {
    body();
  } catch (const KxNetworkException& e) {
    return e.what();
  }
  return "";
}

// Writes no Content-Length of its own; the first test relies on that when it looks for one in the
// reply.
class PageHandler : public KxHttpRequestHandler {
 public:
  void handleRequest(KxHttpRequest&, KxBStream& stream) override {
    stream << "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nsecure page";
  }
};

class TlsFileModeTest : public ::testing::Test {
 protected:
  // The fatal assertion keeps the test body from running without a key pair.
  void SetUp() override { ASSERT_TRUE(kxtlstest::MakeKeyAndCert(tmp.path())); }
  std::string Path(const char* name) { return tmp.path() + "/" + name; }

  // An HTTPS server on a free port with "/page" mapped.
  std::unique_ptr<kxhttptest::TestHttpServer> Server() {
    auto server = std::make_unique<kxhttptest::TestHttpServer>(
        tmp.path(), kPatientSeconds,
        new kxtlstest::FileTlsFactory(Path("key.pem"), Path("cert.pem"), KxTimePeriod(0, 0, 0, kPatientSeconds)));
    // Mapped before Start, so that even the first request finds the page.
    server->addHandler("/page", new PageHandler);
    server->Start();
    return server;
  }

  kxtest::TempCwd tmp;
};

TEST_F(TlsFileModeTest, OpensslClientsSpeakTls12Only) {
  auto server = Server();
  std::string target = "127.0.0.1:" + std::to_string(server->Port());

  // s_client would quit at the end of its input; -ign_eof keeps it connected until the reply has
  // come.
  cryptotest::ChildProcess tls12({"openssl", "s_client", "-connect", target, "-tls1_2", "-ign_eof"}, tmp.path(),
                                 "GET /page HTTP/1.0\r\n\r\n");
  std::string out = tls12.WaitForOutput("secure page", kPatientMs);
  ASSERT_NE(std::string::npos, out.find("secure page")) << out;
  // "secure page" is 6 + 1 + 4 = 11 bytes, so the length was worked out from the body on its way
  // to the client.
  EXPECT_NE(std::string::npos, out.find("Content-Length: 11"));
  // The marker is 12 characters long, hence at + 12 for the start of the cipher name and the same
  // 12 taken off its length, which runs to the end of the line.
  size_t at = out.find(", Cipher is ");
  ASSERT_NE(std::string::npos, at) << out;
  std::string cipher = out.substr(at + 12, out.find('\n', at) - at - 12);

  // The installed openssl expands the cipher string itself, so the test needs no fixed list that
  // could differ between library builds.
  cryptotest::ChildProcess allowed({"openssl", "ciphers", "TLSv1.2+ECDSA:AES256-SHA256"}, tmp.path(), "");
  std::string list = allowed.WaitForOutput("AES", kPatientMs);
  EXPECT_NE(std::string::npos, (":" + list + ":").find(":" + cipher + ":")) << cipher << " not in " << list;

  cryptotest::ChildProcess tls13({"openssl", "s_client", "-connect", target, "-tls1_3"}, tmp.path(), "");
  // s_client reports a failed handshake through a non-zero exit status.
  EXPECT_NE(0, tls13.Wait(kPatientMs));
  // The server still serves after the refused handshake.
  cryptotest::ChildProcess again({"openssl", "s_client", "-connect", target, "-tls1_2", "-ign_eof"}, tmp.path(),
                                 "GET /page HTTP/1.0\r\n\r\n");
  EXPECT_NE(std::string::npos, again.WaitForOutput("secure page", kPatientMs).find("secure page"));
}

TEST_F(TlsFileModeTest, CurlFetchesOverHttps) {
  auto server = Server();
  // Lies in the directory given to the server as its first argument, which is how /static.txt can
  // be fetched without a handler.
  kxtest::WriteFile(Path("static.txt"), "static file");
  std::string base = "https://127.0.0.1:" + std::to_string(server->Port());
  const std::string maxTime = std::to_string(kPatientSeconds);
  cryptotest::ChildProcess page({"curl", "-sS", "--max-time", maxTime, "--cacert", Path("cert.pem"), base + "/page"},
                                tmp.path(), "");
  EXPECT_NE(std::string::npos, page.WaitForOutput("secure page", kPatientMs).find("secure page"));
  EXPECT_EQ(0, page.Wait(kPatientMs));
  cryptotest::ChildProcess file(
      {"curl", "-sS", "--max-time", maxTime, "--cacert", Path("cert.pem"), base + "/static.txt"}, tmp.path(), "");
  EXPECT_NE(std::string::npos, file.WaitForOutput("static file", kPatientMs).find("static file"));
  EXPECT_EQ(0, file.Wait(kPatientMs));
}

TEST_F(TlsFileModeTest, ClientVerifiesTheServer) {
  auto server = Server();
  KxInetAddress address("127.0.0.1", server->Port());
  // A refused certificate makes Connect throw, which skips the Shutdown and Close below; the cases
  // that expect a refusal close their socket themselves.
  auto fetch = [&](KxSSLSocket& client) {
    client.Connect(address);
    KxBStream stream(client);
    stream << "GET /page HTTP/1.0\r\n\r\n";
    // The request has to leave the stream before the first ReadLine, or both sides would wait for
    // each other.
    stream.Flush();
    std::string reply, line;
    while (stream.ReadLine(line, 1000)) reply += line + "\n";
    client.Shutdown(SHUT_RDWR);
    client.Close();
    return reply;
  };

  // The key and certificate only satisfy the file-mode constructor, as the server asks for no
  // client certificate. With no trust file set, the server's chain is refused.
  KxSSLSocket untrusted(Path("key.pem"), Path("cert.pem"), true);
  EXPECT_EQ(0u, NetworkError([&] { fetch(untrusted); }).find("unable to connect using ssl, "));
  untrusted.Close();

  KxSSLSocket trusted(Path("key.pem"), Path("cert.pem"), true);
  trusted.SetTrustFile(Path("cert.pem"));
  EXPECT_NE(std::string::npos, fetch(trusted).find("secure page"));

  // The chain is trusted here, so the name is the only thing left to refuse.
  KxSSLSocket wrongName(Path("key.pem"), Path("cert.pem"), true);
  wrongName.SetTrustFile(Path("cert.pem"));
  wrongName.SetServerName("other.example");
  EXPECT_EQ(0u, NetworkError([&] { fetch(wrongName); }).find("unable to connect using ssl, "));
  wrongName.Close();

  // No trust file either: the case of `untrusted` succeeds once checking is off.
  KxSSLSocket unchecked(Path("key.pem"), Path("cert.pem"), true);
  unchecked.SetVerifyServer(false);
  EXPECT_NE(std::string::npos, fetch(unchecked).find("secure page"));
}

TEST_F(TlsFileModeTest, KeyAndCertificateProblems) {
  ASSERT_TRUE(kxtlstest::MakeKeyAndCert(tmp.path(), "other-key.pem", "other-cert.pem"));
  // The same mismatch is reported in two ways: a real socket throws, while a validating one
  // constructs normally and keeps a differently worded text in ErrMsg().
  EXPECT_EQ("private key does not match the certificate public key",
            NetworkError([&] { KxSSLSocket s(Path("other-key.pem"), Path("cert.pem"), true); }));
  KxSSLSocket validating(Path("other-key.pem"), Path("cert.pem"), false);
  EXPECT_EQ("Private key does not match the certificate public key.", validating.ErrMsg());

  KxSSLSocket good(Path("key.pem"), Path("cert.pem"), false);
  EXPECT_EQ("", good.ErrMsg());
  KxSSLSocket missing(Path("key.pem"), Path("missing.pem"), false);
  ASSERT_FALSE(missing.ErrMsg().empty());
  EXPECT_EQ(' ', missing.ErrMsg()[0]);
  EXPECT_EQ(0u, NetworkError([&] { KxSSLSocket s(Path("key.pem"), Path("missing.pem"), true); })
                    .find("unable to load certificate or private key file, "));
  EXPECT_EQ("unable to load certificate file or private key file. ",
            NetworkError([&] { KxSSLSocket s(KxInetAddress(), false); }));
}

// Object mode: two CAs; the server's certificate comes from the first, the
// clients' from the second.
class TlsObjectModeTest : public ::testing::Test {
 protected:
  // The server and client certificates are issued before the CA certificates move into the stack,
  // because the moves give up ca1 and ca2. The push order matters too: a client certificate has to
  // get past "CA one" before its issuer is found.
  TlsObjectModeTest() : cas(StackOf_X509Cert::Create()) {
    caKey1 = cryptotest::MakeKey();
    caKey2 = cryptotest::MakeKey();
    auto ca1 = cryptotest::MakeCert(*caKey1, "CA one");
    auto ca2 = cryptotest::MakeCert(*caKey2, "CA two");
    serverKey = cryptotest::MakeKey();
    serverCert = cryptotest::MakeCert(*serverKey, "server", ca1.get(), caKey1.get());
    clientKey = cryptotest::MakeKey();
    clientCert = cryptotest::MakeCert(*clientKey, "client", ca2.get(), caKey2.get());
    ca2Cert = ca2.get();
    cas->push_back(std::move(ca1));
    cas->push_back(std::move(ca2));
  }

  // Accepts one client on a thread into an object-mode socket and runs the
  // handshake; the future holds the error text ("" on success).
  struct Listener {
    KxTcpSocket listen;
    std::unique_ptr<KxSSLSocket> accepted;
    // Declared last, so destroyed first: the future of std::async waits for its thread, which
    // still uses the two members above if a test returns early.
    std::future<std::string> result;
  };
  // Port 0 lets the system choose a free one, which tests read back from GetLocalAddress. The
  // socket listens before the thread starts, so a client may connect at once. The thread keeps a
  // reference to `l`, which must stay in place until the result is ready.
  void Listen(Listener& l) {
    l.listen.Bind(KxInetAddress("127.0.0.1", 0));
    l.listen.Listen(5);
    l.accepted = std::make_unique<KxSSLSocket>(serverCert.get(), cas.get(), serverKey.get());
    l.result = std::async(std::launch::async, [&l] {
      return NetworkError([&l] {
        // Accept takes only the TCP connection; the TLS handshake is the separate AcceptSocket
        // call.
        l.listen.Accept(*l.accepted, kSslFive);
        l.accepted->AcceptSocket();
      });
    });
  }
  // Call it after result.get(), when the thread has finished with both sockets.
  static void Close(Listener& l) {
    l.accepted->CloseForce();
    l.listen.Close();
  }

  // The sockets only borrow these objects. As fixture members they outlive the sockets local to a
  // test body.
  kstr::owning_ptr<EVPKey> caKey1, caKey2, serverKey, clientKey;
  kstr::owning_ptr<X509Cert> serverCert, clientCert;
  X509Cert* ca2Cert;
  kstr::owning_ptr<StackOf_X509Cert> cas;
};

TEST_F(TlsObjectModeTest, ClientFromTheSecondCaIsAccepted) {
  kxtest::LogCapture capture("NVC.Network.Network.KxSSLSocket", kstr::diag::LV_DEBUG);
  Listener l;
  Listen(l);
  KxSSLSocket client(clientCert.get(), cas.get(), clientKey.get());
  client.Connect(KxInetAddress("127.0.0.1", l.listen.GetLocalAddress().GetPort()));
  // Waits for the server's handshake to end; only then may this thread use l.accepted and count
  // the log records.
  EXPECT_EQ("", l.result.get());
  size_t mismatches = 0;
  for (const auto& line : capture.Lines())
    if (line.find("could not find valid issuer. PeerIssuer : ") != std::string::npos) ++mismatches;
  // The server tries "CA one" on the client's certificate, logs one mismatch, then matches "CA
  // two". The client finds the server's issuer at the first try and adds none.
  EXPECT_EQ(1u, mismatches);

  // Data both ways, a close-notify read as 0, and a timed read with nothing
  // to read.
  ASSERT_EQ(5, client.Write("hello", 5));
  char buf[16];
  EXPECT_EQ(5, l.accepted->Read(buf, sizeof buf, kSslFive));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, l.accepted->Read(buf, sizeof buf, KxTimePeriod(0, 0, 0, 2)));
  double took = kxhttptest::SecondsSince(start);
  // A little under the 2 s asked for, to allow for timer granularity.
  EXPECT_GT(took, 1.8);
  // Ended by its own time-out, not by a wait without end; the bound leaves
  // room for a loaded machine.
  EXPECT_LT(took, 30.0);
  // Timed reads switch to non-blocking mode, and must restore the mode even after a time-out.
  EXPECT_FALSE(l.accepted->GetNonBlockingMode());
  client.Shutdown(SHUT_WR);
  EXPECT_EQ(0, l.accepted->Read(buf, sizeof buf, kSslFive));
  client.Close();
  Close(l);
}

TEST_F(TlsObjectModeTest, ExpiredClientCertificateIsRefused) {
  clientCert->GetNotBefore().AdjustFromNow(-7200);
  clientCert->GetNotAfter().AdjustFromNow(-60);
  // Changing the dates invalidates the old signature. Signing again with the issuer's key leaves
  // expiry as the only reason to refuse.
  clientCert->Sign(*caKey2, *kstr::Crypto::EVPMessageDigest::CreateSHA256());
  kxtest::LogCapture capture("NVC.Network.Network.KxSSLSocket", kstr::diag::LV_DEBUG);
  Listener l;
  Listen(l);
  KxSSLSocket client(clientCert.get(), cas.get(), clientKey.get());
  try {
    client.Connect(KxInetAddress("127.0.0.1", l.listen.GetLocalAddress().GetPort()));
  } catch (const KxNetworkException&) {
    // The refusal may reach the client during its handshake or later.
  }
  // The server's result decides the test, whichever way the client's Connect ended.
  EXPECT_EQ(0u, l.result.get().find("unable to accept, "));
  EXPECT_TRUE(capture.Has(kstr::diag::LV_ERROR,
                          "Failing SSL Verification.  Received certificate with bad not-after."));
  client.CloseForce();
  Close(l);
}

TEST(KxSSLSocket, ShutdownWithoutConnectionOnlyShutsTheDescriptor) {
  auto key = cryptotest::MakeKey();
  auto cert = cryptotest::MakeCert(*key, "x");
  auto cas = StackOf_X509Cert::Create();
  // An empty CA stack is enough: object mode needs three non-null pointers, and no peer is
  // verified here.
  KxSSLSocket socket(cert.get(), cas.get(), key.get());
  EXPECT_NE(0u, socket.Shutdown(SHUT_RDWR));  // not open: shutdown(2) fails
  // Without a connection an untimed read throws instead of returning -1.
  EXPECT_EQ("read failed - ssl buffer is null", NetworkError([&] {
              char c;
              socket.Read(&c, 1);
            }));
}

}  // namespace
