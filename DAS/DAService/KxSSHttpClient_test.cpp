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
#include "WaitFor.h"

namespace {

const KxTimePeriod kSSHttpWait(0, 0, 0, 5);

// Opens the protected request writer to the tests.
class SSHttpClientPeer : public KxSSHttpClient {
 public:
  SSHttpClientPeer() : KxSSHttpClient("", 0, kSSHttpWait, kSSHttpWait, kSSHttpWait) {}
  using KxSSHttpClient::writeFile;
};

class KxSSHttpClientTest : public ::testing::Test {
 protected:
  void TearDown() override { kxtest::ResetPlatform(); }
  KxUrl Url(std::uint16_t port, const std::string& path) {
    return KxUrl("http://127.0.0.1:" + std::to_string(port) + path);
  }
  // What the one connection to `server` received, once `bytes` have come.
  std::string Received(const kxtest::LoopbackServer& server, std::size_t bytes) {
    std::string got;
    kxtest::WaitFor([&] {
      const auto all = server.Received();
      got = all.empty() ? std::string() : all.front();
      return got.size() >= bytes;
    });
    return got;
  }
  static std::string Basic(const std::string& text) { return "Basic " + KxBase64Decoder::encode(text); }

  struct Reset {
    Reset() { kxtest::ResetPlatform(); }
  } reset;
  kxtest::TempCwd cwd;
  kxtest::LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
};

TEST_F(KxSSHttpClientTest, UploadsAFileAsLdifWithItsLengthDigestAndCredentials) {
  kxtest::FakeSyncService fake;
  fake.AddReply(200, "done");
  fake.AddReply(201);
  kxtest::WriteFile("DAS-1.ldif", "abc");
  SSHttpClientPeer client;
  client.setAuthName("name");
  client.setAuthPasswd("password");
  client.putFile(Url(fake.Port(), "/users/DAS-1.ldif"), "DAS-1.ldif");
  EXPECT_EQ("HTTP/1.1 200 X", client.getHttpResponse());
  std::string type;
  EXPECT_EQ("text/plain", client.getResponseHeader("content-type", type));
  client.postFile(Url(fake.Port(), "/users/post.ldif"), "DAS-1.ldif");
  EXPECT_EQ("HTTP/1.1 201 X", client.getHttpResponse());

  const auto requests = fake.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("PUT", requests[0].method);
  EXPECT_EQ("/users/DAS-1.ldif", requests[0].path);
  EXPECT_EQ("abc", requests[0].body);
  const std::map<std::string, std::string> head{{"host", "127.0.0.1"},
                                                {"content-type", "text/ldif"},
                                                {"content-length", "3"},
                                                {"content-md5", "kAFQmDzST7DWlj99KOF/cg=="},
                                                {"authorization", Basic("name:password")}};
  EXPECT_EQ(head, requests[0].headers);
  EXPECT_EQ("POST", requests[1].method);
  EXPECT_EQ("/users/post.ldif", requests[1].path);
  EXPECT_EQ(head, requests[1].headers);
  EXPECT_EQ("POST", KxSSHttpClient::GetPostString());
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
    server.AddReply("HTTP/1.1 200 OK\r\nX-Seen: yes\r\n\r\nstatus text");
    SSHttpClientPeer client;
    client.setAuthName(c.name);
    client.setAuthPasswd(c.password);
    client.setProxyUsername("proxy");  // no proxy in use: its credentials stay home
    const std::string credentials = c.named ? "name:password" : "127.0.0.1:" + std::to_string(server.port());
    client.getData(Url(server.port(), "/dasstatus"));
    const std::string expected =
        "GET /dasstatus HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + Basic(credentials) + "\r\n\r\n";
    EXPECT_EQ(expected, Received(server, expected.size()));
    std::string seen;
    EXPECT_EQ("yes", client.getResponseHeader("x-seen", seen));
  }
}

TEST_F(KxSSHttpClientTest, ThroughAProxyTheRequestKeepsTheOriginFormAndCarriesTheProxyCredentials) {
  kxtest::LoopbackServer proxy;
  proxy.AddReply("HTTP/1.1 200 OK\r\n\r\n");
  KxSSHttpClient client("127.0.0.1", proxy.port(), kSSHttpWait, kSSHttpWait, kSSHttpWait);
  client.setProxyUsername("pu");
  client.setProxyPassword("pp");
  client.getData(KxUrl("http://10.9.8.7:8080/dasstatus"));
  const std::string expected = "GET /dasstatus HTTP/1.1\r\nHost: 10.9.8.7\r\nAuthorization: " +
                               Basic("10.9.8.7:8080") + "\r\nProxy-Authorization: " + Basic("pu:pp") + "\r\n\r\n";
  EXPECT_EQ(expected, Received(proxy, expected.size()));
}

TEST_F(KxSSHttpClientTest, ADecodedLineBreakInThePathCannotEndTheRequestLine) {
  kxtest::LoopbackServer server;
  server.AddReply("HTTP/1.1 200 OK\r\n\r\n");
  SSHttpClientPeer client;
  client.getData(Url(server.port(), "/a%0d%0aX-Injected:%20yes"));
  const std::string line = "GET /a%0D%0AX-Injected:%20yes HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  EXPECT_EQ(0u, Received(server, line.size()).find(line));
}

TEST_F(KxSSHttpClientTest, FileBodiesGoOutWholeAndExactlyAndEmptyFilesSendNone) {
  // 5,000 bytes: two whole pieces and a short one.
  std::string big(5000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + 7) % 256);
  kxtest::WriteFile("big.ldif", big);
  kxtest::WriteFile("empty.ldif", "");
  kxtest::LoopbackServer server(kxtest::LoopbackServer::Mode::kScripted, kxtest::LoopbackServer::HttpRequestEnd);
  server.AddReply("HTTP/1.1 200 OK\r\n\r\n");
  server.AddReply("HTTP/1.1 200 OK\r\n\r\n");
  SSHttpClientPeer client;
  const std::string auth = "Authorization: " + Basic("127.0.0.1:" + std::to_string(server.port())) + "\r\n\r\n";
  client.putFile(Url(server.port(), "/users/big.ldif"), "big.ldif");
  client.putFile(Url(server.port(), "/users/empty.ldif"), "empty.ldif");
  EXPECT_EQ("HTTP/1.1 200 OK", client.getHttpResponse());
  const std::string bigRequest =
      "PUT /users/big.ldif HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/ldif\r\nContent-Length: 5000\r\n"
      "Content-MD5: " +
      KxBase64Decoder::encode(KxFileSystem::GetFileMD5RawDigest(KxPath("big.ldif"))) + "\r\n" + auth + big;
  const std::string emptyRequest =
      "PUT /users/empty.ldif HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/ldif\r\nContent-Length: 0\r\n"
      "Content-MD5: 1B2M2Y8AsgTpgAmY7PhCfg==\r\n" +
      auth;
  ASSERT_TRUE(kxtest::WaitFor([&] { return server.Received().size() == 2; }));
  const auto received = server.Received();
  EXPECT_TRUE(received[0] == bigRequest) << "the first request differs: " << received[0].size() << " bytes";
  EXPECT_EQ(emptyRequest, received[1]);
}

TEST_F(KxSSHttpClientTest, AFileThatCannotBeReadSendsNothingAndReadsNoResponse) {
  kxtest::LoopbackServer server;
  server.AddReply("HTTP/1.1 200 OK\r\n\r\n");
  SSHttpClientPeer client;
  client.putFile(Url(server.port(), "/users/missing.ldif"), "missing.ldif");
  EXPECT_EQ("", client.getHttpResponse());
  EXPECT_EQ(1, kxtest::CountLines(capture, "Failed to access file: missing.ldif. "));
  for (const std::string& bytes : server.Received()) EXPECT_EQ("", bytes);
}

TEST_F(KxSSHttpClientTest, WithoutAConnectionOrAPeerTheCallerGetsANetworkException) {
  SSHttpClientPeer client;
  try {
    client.writeFile("GET", "", KxUrl("http://127.0.0.1/"));
    ADD_FAILURE() << "no exception";
  } catch (const KxNetworkException& e) {
    EXPECT_STREQ("Socket is not connected", e.what());
  }
  EXPECT_EQ(1, kxtest::CountLines(capture, "Socket is not connected"));
  kxtest::LoopbackServer refusing(kxtest::LoopbackServer::Mode::kRefuse);
  EXPECT_THROW(client.getData(Url(refusing.port(), "/dasstatus")), KxNetworkException);
}

}  // namespace
