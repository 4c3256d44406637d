/*
 * Runs the HTTP client against loopback peers and checks the bytes that leave it, the response
 * state it keeps and the exceptions it throws. Tests of TLS put a relay with a test authority's
 * certificate in front of a fake service, while most others allow plain HTTP so that the request
 * can be read as sent. Replies that a test scripts are queued before the client call, which
 * returns only once the exchange has ended or failed. Every test starts and ends with a platform
 * reset.
 */
#include "KxSSHttpClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DirsyncTestLog.h"
#include "FakeSyncService.h"
#include "KxBase64Decoder.h"
#include "KxFileSystem.h"
#include "KxNetworkException.h"
#include "KxPath.h"
#include "KxTimePeriod.h"
#include "KxUrl.h"
#include "LogCapture.h"
#include "LoopbackServer.h"
#include "ResetPlatform.h"
#include "TempCwd.h"
#include "TestCa.h"
#include "TlsRelay.h"
#include "WaitFor.h"

namespace {

// The last field counts seconds, so a peer that stays silent costs a test seconds rather than
// hanging it.
const KxTimePeriod kSSHttpWait(0, 0, 0, 5);

class KxSSHttpClientTest : public ::testing::Test {
 protected:
  void TearDown() override { kxtest::ResetPlatform(); }
  static KxUrl Url(const std::string& scheme, std::uint16_t port, const std::string& path,
                   const std::string& host = "127.0.0.1") {
    return KxUrl(scheme + "://" + host + ":" + std::to_string(port) + path);
  }
  // A client that may speak plain HTTP to loopback peers.
  static std::unique_ptr<KxSSHttpClient> PlainLoopbackClient() {
    auto client = std::make_unique<KxSSHttpClient>("", 0, kSSHttpWait, kSSHttpWait, kSSHttpWait);
    client->setAllowPlainHttpToLoopback(true);
    return client;
  }
  // What the first connection to `server` received, once `bytes` have come.
  std::string Received(const kxtest::LoopbackServer& server, std::size_t bytes) {
    std::string got;
    // The result of the wait is ignored on purpose: after a timeout the caller gets what has
    // arrived so far, and its own comparison then fails showing those bytes. Before any connection
    // exists the list is empty, which counts as an empty string.
    kxtest::WaitFor([&] {
      const auto all = server.Received();
      got = all.empty() ? std::string() : all.front();
      return got.size() >= bytes;
    });
    return got;
  }
  static std::string Basic(const std::string& text) { return "Basic " + KxBase64Decoder::encode(text); }

  // Members are built in declaration order, so this one must stay ahead of the folder and the log
  // capture for the reset to precede both. TearDown resets again while those two still exist.
  struct Reset {
    Reset() { kxtest::ResetPlatform(); }
  } reset;
  kxtest::TempCwd cwd;
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
};

TEST_F(KxSSHttpClientTest, UploadsOverVerifiedTlsAsLdifWithItsLengthDigestAndCredentials) {
  kxtest::TestCa ca;
  kxtest::FakeSyncService fake;
  kxtest::TlsRelay relay(fake.Port(), ca.ServerCertFile(), ca.ServerKeyFile());
  // Replies are used in order: the PUT gets 200 and the POST gets 201.
  fake.AddReply(200, "done");
  fake.AddReply(201);
  kxtest::WriteFile("DAS-1.ldif", "abc");
  KxSSHttpClient client("", 0, kSSHttpWait, kSSHttpWait, kSSHttpWait);
  client.setAuthName("name");
  client.setAuthPasswd("password");
  // The relay's certificate comes from the test authority, so the client has to be told to trust
  // it before the first request.
  client.setCaFile(ca.CaCertFile());
  // An "http" URL still goes over TLS while plain HTTP is off.
  client.putFile(Url("http", relay.Port(), "/users/DAS-1.ldif"), "DAS-1.ldif");
  EXPECT_EQ("HTTP/1.1 200 X", client.getHttpResponse());
  std::string type;
  EXPECT_EQ("text/plain", client.getResponseHeader("content-type", type));
  client.postFile(Url("https", relay.Port(), "/users/post.ldif", "localhost"), "DAS-1.ldif");
  EXPECT_EQ("HTTP/1.1 201 X", client.getHttpResponse());

  const auto requests = fake.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("PUT", requests[0].method);
  EXPECT_EQ("/users/DAS-1.ldif", requests[0].path);
  EXPECT_EQ("abc", requests[0].body);
  // The whole header map is compared, so an unexpected extra header fails the test as well as a
  // missing one. The digest is the Base64 form of the 16 raw MD5 bytes of "abc", not of their
  // hexadecimal text, and the host carries no port.
  std::map<std::string, std::string> head{{"host", "127.0.0.1"},
                                          {"content-type", "text/ldif"},
                                          {"content-length", "3"},
                                          {"content-md5", "kAFQmDzST7DWlj99KOF/cg=="},
                                          {"authorization", Basic("name:password")}};
  EXPECT_EQ(head, requests[0].headers);
  EXPECT_EQ("POST", requests[1].method);
  EXPECT_EQ("/users/post.ldif", requests[1].path);
  head["host"] = "localhost";
  EXPECT_EQ(head, requests[1].headers);
  EXPECT_EQ("POST", KxSSHttpClient::GetPostString());
}

TEST_F(KxSSHttpClientTest, CredentialsNeverGoOutInTheClear) {
  // A plain peer: only a TLS hello may reach it unless plain HTTP is allowed
  // and the peer is a loopback address literal.
  struct Case {
    const char* name;
    bool allowPlain;
    const char* host;
    bool plainRequest;
  };
  // The last case matters because "localhost" normally resolves to loopback too, yet a name is not
  // an address literal, so the client must stay with TLS.
  const std::vector<Case> cases{{"default", false, "127.0.0.1", false},
                                {"allowed, loopback", true, "127.0.0.1", true},
                                {"allowed, host name", true, "localhost", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kxtest::LoopbackServer server;
    server.AddReply("HTTP/1.1 200 OK\r\n\r\n", true);
    // The TLS hello gets no answer: a short wait ends it.
    const KxTimePeriod second(0, 0, 0, 1);
    KxSSHttpClient client("", 0, second, second, second);
    client.setAuthName("name");
    client.setAuthPasswd("secret");
    client.setAllowPlainHttpToLoopback(c.allowPlain);
    if (c.plainRequest) {
      client.getData(Url("http", server.port(), "/dasstatus", c.host));
      EXPECT_EQ("HTTP/1.1 200 OK", client.getHttpResponse());
    } else {
      EXPECT_THROW(client.getData(Url("http", server.port(), "/dasstatus", c.host)), KxNetworkException);
    }
    const auto received = server.Received();
    // Proves that the client did connect; otherwise the search for credentials below would have
    // nothing to look at.
    ASSERT_FALSE(received.empty());
    // One comparison checks both directions: the encoded credentials must be present in the plain
    // case and absent in the other two.
    EXPECT_EQ(c.plainRequest, received.front().find(Basic("name:secret")) != std::string::npos);
  }
}

TEST_F(KxSSHttpClientTest, AServerOutsideTheTrustedAuthoritiesIsRefused) {
  kxtest::TestCa ca, other;
  kxtest::FakeSyncService fake;
  kxtest::TlsRelay relay(fake.Port(), ca.ServerCertFile(), ca.ServerKeyFile());
  KxSSHttpClient client(kSSHttpWait);
  client.setCaFile(other.CaCertFile());
  EXPECT_THROW(client.getData(Url("https", relay.Port(), "/dasstatus")), KxNetworkException);
  // The handshake fails before a request can pass the relay, so the service behind it sees
  // nothing.
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(1, kxtest::CountLines(capture, "HTTP client: https://127.0.0.1:"));
}

TEST_F(KxSSHttpClientTest, GetSendsTheHeadOnlyWithAddressCredentialsUnlessNameAndPasswordAreBothSet) {
  struct Case {
    std::string name, password;
    bool named;  // the name and password are the credentials
  };
  const std::vector<Case> cases{
      {"", "", false}, {"name", "", false}, {"", "password", false}, {"name", "password", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.password);
    kxtest::LoopbackServer server;
    server.AddReply("HTTP/1.1 200 OK\r\nX-Seen: yes\r\n\r\nstatus text", true);
    auto client = PlainLoopbackClient();
    client->setAuthName(c.name);
    client->setAuthPasswd(c.password);
    client->setProxyUsername("proxy");  // no proxy in use: its credentials stay home
    const std::string credentials = c.named ? "name:password" : "127.0.0.1:" + std::to_string(server.port());
    client->getData(Url("http", server.port(), "/dasstatus"));
    const std::string expected =
        "GET /dasstatus HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + Basic(credentials) + "\r\n\r\n";
    // Equality, not a prefix match, so a stray header or body that arrives with the head also
    // fails.
    EXPECT_EQ(expected, Received(server, expected.size()));
    std::string seen;
    EXPECT_EQ("yes", client->getResponseHeader("x-seen", seen));
  }
}

TEST_F(KxSSHttpClientTest, ThroughAProxyTheRequestGoesInATunnelAndTheProxyGetsOnlyItsCredentials) {
  kxtest::LoopbackServer proxy;
  // The proxy refuses the tunnel, so the call must throw and the target address is never needed.
  proxy.AddReply("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true);
  KxSSHttpClient client("127.0.0.1", proxy.port(), kSSHttpWait, kSSHttpWait, kSSHttpWait);
  client.setAuthName("name");
  client.setAuthPasswd("secret");
  client.setProxyUsername("pu");
  client.setProxyPassword("pp");
  EXPECT_THROW(client.getData(KxUrl("http://10.9.8.7:8080/dasstatus")), KxNetworkException);
  const std::string got = Received(proxy, 1);
  EXPECT_EQ(0u, got.find("CONNECT 10.9.8.7:8080 HTTP/1.1\r\n")) << got;
  EXPECT_NE(std::string::npos, got.find("Proxy-Authorization: " + Basic("pu:pp") + "\r\n")) << got;
  // The service's own credentials belong inside the tunnel, which never opened.
  EXPECT_EQ(std::string::npos, got.find(Basic("name:secret"))) << got;
}

TEST_F(KxSSHttpClientTest, ADecodedLineBreakInThePathCannotEndTheRequestLine) {
  kxtest::LoopbackServer server;
  server.AddReply("HTTP/1.1 200 OK\r\n\r\n", true);
  PlainLoopbackClient()->getData(Url("http", server.port(), "/a%0d%0aX-Injected:%20yes"));
  // The escapes come back in upper case, so the path was decoded and encoded again. Sent raw, the
  // CR and LF would turn the rest of the path into a header line of its own.
  const std::string line = "GET /a%0D%0AX-Injected:%20yes HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  EXPECT_EQ(0u, Received(server, line.size()).find(line));
}

TEST_F(KxSSHttpClientTest, FileBodiesGoOutWholeAndExactlyAndEmptyFilesSendNone) {
  std::string big(5000, '\0');
  // 131 is odd, so each run of 256 positions holds every byte value once (7, 138, 13 and so on).
  // Zero bytes and line breaks are among them, which exposes any handling of the body as text.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + 7) % 256);
  kxtest::WriteFile("big.ldif", big);
  kxtest::WriteFile("empty.ldif", "");
  kxtest::FakeSyncService fake;
  auto client = PlainLoopbackClient();
  client->putFile(Url("http", fake.Port(), "/users/big.ldif"), "big.ldif");
  client->putFile(Url("http", fake.Port(), "/users/empty.ldif"), "empty.ldif");
  EXPECT_EQ("HTTP/1.1 200 X", client->getHttpResponse());
  const auto requests = fake.Requests();
  ASSERT_EQ(2u, requests.size());
  // Compared inside EXPECT_TRUE so that a failure prints the size instead of 5000 binary bytes.
  EXPECT_TRUE(requests[0].body == big) << requests[0].body.size() << " bytes";
  EXPECT_EQ("5000", requests[0].headers.at("content-length"));
  EXPECT_EQ(KxBase64Decoder::encode(KxFileSystem::GetFileMD5RawDigest(KxPath("big.ldif"))),
            requests[0].headers.at("content-md5"));
  EXPECT_EQ("", requests[1].body);
  EXPECT_EQ("0", requests[1].headers.at("content-length"));
  // The MD5 of no bytes at all: an empty file still sends the digest and a length of 0.
  EXPECT_EQ("1B2M2Y8AsgTpgAmY7PhCfg==", requests[1].headers.at("content-md5"));
}

TEST_F(KxSSHttpClientTest, AFileThatCannotBeReadSendsNothingAndReadsNoResponse) {
  kxtest::LoopbackServer server;
  server.AddReply("HTTP/1.1 200 OK\r\n\r\n", true);
  auto client = PlainLoopbackClient();
  client->putFile(Url("http", server.port(), "/users/missing.ldif"), "missing.ldif");
  // An unreadable file raises no exception; the caller sees only an empty status line and one log
  // entry.
  EXPECT_EQ("", client->getHttpResponse());
  EXPECT_EQ(1, kxtest::CountLines(capture, "Failed to access file: missing.ldif. "));
  // Passes with no connection, or with one that carried no bytes, so the client may connect before
  // it opens the file.
  for (const std::string& bytes : server.Received()) EXPECT_EQ("", bytes);
}

TEST_F(KxSSHttpClientTest, WithoutAPeerTheCallerGetsANetworkException) {
  kxtest::LoopbackServer refusing(kxtest::LoopbackServer::Mode::kRefuse);
  EXPECT_THROW(PlainLoopbackClient()->getData(Url("http", refusing.port(), "/dasstatus")), KxNetworkException);
}

}  // namespace
