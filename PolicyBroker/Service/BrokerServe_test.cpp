// The serving broker in the test process: a Server over libDbSqlite.so with
// a test certificate, spoken to with curl over TLS on loopback; floods also
// against the Arbiter program itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Declared here: GCC ships no header for it; the sanitizer run time has it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "AddrInfoList.h"
#include "ArbiterProcess.h"
#include "BasicException.h"
#include "BrokerTestSupport.h"
#include "ByteArrayWriter.h"
#include "ClearPassword.h"
#include "Application.h"
#include "ListenJob.h"
#include "BackgroundJob.h"
#include "DataOutputStream.h"
#include "DynamicLibrary.h"
#include "FakeClock.h"
#include "PortReservation.h"
#include "KxUTF8String.h"
#include "LogCapture.h"
#include "MonitorJob.h"
#include "PostgresCluster.h"
#include "PostgresConnection.h"
#include "ProcessingJob.h"
#include "ScopedTimeZone.h"
#include "Server.h"
#include "SoapArrayWriter.h"
#include "SqlDatastore.h"
#include "SocketWaits.h"
#include "StopEvent.h"
#include "TempCwd.h"
#include "TestCa.h"
#include "WaitFor.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

class BrokerServeCallback : public Application::Callback {
 public:
  void OnStarted() override { ++started; }
  void OnStopping() override { ++stopping; }
  std::atomic<int> started{0};
  std::atomic<int> stopping{0};
};

std::string Units(std::initializer_list<std::uint32_t> units) {
  std::string s;
  for (std::uint32_t u : units) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((u >> shift) & 0xFF);
  }
  return s;
}

std::string Envelope(const std::string& callBody, bool soap12 = false) {
  const char* env = soap12 ? "http://www.w3.org/2003/05/soap-envelope" : "http://schemas.xmlsoap.org/soap/envelope/";
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + env +
         "\" xmlns:ns=\"urn:kestrion:policybroker:1\"><SOAP-ENV:Body>" + callBody + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string CallOf(const std::string& method, const std::string& payload) {
  return Envelope("<ns:Call><ns:method>" + method + "</ns:method><ns:input><ns:data>" + brokertest::HexText(payload) +
                  "</ns:data></ns:input></ns:Call>");
}

std::string BrokerServeReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// For waits on a peer process that must get there however slow the machine
// is: only a guard against a hang, which a healthy run never approaches.
constexpr int kHangGuardMs = 120000;

// The largest single allocation of the process while counting is on, seen
// through the sanitizers' allocation hooks (no count without a sanitizer).
// The engine's own per-connection buffers stay far below the bound; anything
// sized by a count from the payload would not.
constexpr std::size_t kBrokerServeAllocationBound = 4u << 20;
class BrokerServeLargestAllocation {
 public:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static bool Available() { return true; }
  static void Start() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    (void)installed;
    Largest().store(0);
    Counting().store(true);
  }
#else
  static bool Available() { return false; }
  static void Start() {}
#endif
  static std::size_t Stop() {
    Counting().store(false);
    return Largest().load();
  }

 private:
  static std::atomic<std::size_t>& Largest() {
    static std::atomic<std::size_t> largest{0};
    return largest;
  }
  static std::atomic<bool>& Counting() {
    static std::atomic<bool> counting{false};
    return counting;
  }
  static void OnMalloc(const volatile void*, std::size_t size) {
    if (!Counting().load(std::memory_order_relaxed)) return;
    std::size_t seen = Largest().load(std::memory_order_relaxed);
    while (size > seen && !Largest().compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  static void OnFree(const volatile void*) {}
};

// A plain TCP connection to the loopback port; -1 when it cannot connect.
int ConnectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A plain TCP connection to the loopback port from the loopback address
// `source` (any of 127/8); -1 when it cannot connect.
int ConnectFrom(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client connection with its TLS handshake done (TLS 1.2), from `source`.
class BrokerTlsClient {
 public:
  BrokerTlsClient(std::uint16_t port, const std::string& source = "127.0.0.1")
      : m_ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free), m_ssl(nullptr, &SSL_free) {
    SSL_CTX_set_max_proto_version(m_ctx.get(), TLS1_2_VERSION);
    m_fd = ConnectFrom(source, port);
    if (m_fd < 0) return;
    m_ssl.reset(SSL_new(m_ctx.get()));
    SSL_set_fd(m_ssl.get(), m_fd);
    m_connected = SSL_connect(m_ssl.get()) == 1;
  }
  ~BrokerTlsClient() {
    m_ssl.reset();
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Connected() const { return m_connected; }
  bool Send(const std::string& bytes) {
    return SSL_write(m_ssl.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // What arrives until the broker closes the connection (20 s at most).
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p = {m_fd, POLLIN, 0};
      if (SSL_pending(m_ssl.get()) == 0 && ::poll(&p, 1, 20000) != 1) return out;
      const int n = SSL_read(m_ssl.get(), buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // One whole reply on a kept connection (chunked or of a Content-Length):
  // false when the broker closes the connection or 20 s pass without a byte.
  bool ReadReply(std::string& out) {
    out.clear();
    if (!ReadUntil([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, out)) return false;
    const std::size_t bodyAt = out.find("\r\n\r\n") + 4;
    std::string head = out.substr(0, bodyAt);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t length = head.find("content-length:");
    if (length == std::string::npos) {
      return ReadUntil([&](const std::string& s) { return s.find("\r\n0\r\n\r\n", bodyAt) != std::string::npos; }, out);
    }
    const std::size_t size = std::stoul(head.substr(length + 15));
    return ReadUntil([&](const std::string& s) { return s.size() >= bodyAt + size; }, out);
  }
  int Fd() const { return m_fd; }

 private:
  template <class Done>
  bool ReadUntil(Done done, std::string& out) {
    char buf[4096];
    while (!done(out)) {
      pollfd p = {m_fd, POLLIN, 0};
      if (SSL_pending(m_ssl.get()) == 0 && ::poll(&p, 1, 20000) != 1) return false;
      const int n = SSL_read(m_ssl.get(), buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> m_ctx;
  std::unique_ptr<SSL, decltype(&SSL_free)> m_ssl;
  int m_fd = -1;
  bool m_connected = false;
};

class BrokerServeTest : public ::testing::Test {
 protected:
  virtual const char* AdapterName() const { return "libDbSqlite.so"; }
  // The [database] settings of "Arbiter.cfg".
  virtual std::string DatabaseConfig() const { return "adapter = DbSqlite\nserver = " + m_dir.path() + "/policy.db\n"; }
  // Further [general] settings of "Arbiter.cfg".
  virtual std::string GeneralConfig() const { return ""; }
  void SetUp() override { Start(); }
  void Start() {
    // As the program does at start: a vanished client is seen as EPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    m_port = m_reserved.Port();
    ASSERT_NE(m_port, 0);
    std::ofstream(m_dir.path() + "/Arbiter.cfg")
        << "[general]\nlisten_port = " << m_port << "\n" << GeneralConfig() << "[database]\n" << DatabaseConfig()
        << "[replication]\nversion_check = false\nsync_check = false\nupgrade_check = false\n";
    m_context = Crypto::SSLContext::Create(Crypto::SSLContext::Method::SSLV23);
    m_context->UseCert(m_ca.ServerCertFile());
    m_context->UsePrivateKey(m_ca.ServerKeyFile(), 1);
    m_context->SetCipherString(Application::BrokerCipherString);
    m_adapter.reset(new DynamicLibrary(AdapterName()));
    m_plugIn.reset(new DynamicLibrary("libFakeAdapter.so"));
    m_server.reset(new Server(m_port, *m_context, CfgFile(m_dir.path() + "/Arbiter.cfg"), *m_adapter, *m_plugIn));
    RunServer();
  }
  void RunServer() {
    m_thread = std::thread([this] {
      try {
        m_server->Run(m_callback);
      } catch (const std::exception& e) {
        m_runError = e.what();
      }
    });
    ASSERT_TRUE(kxtest::WaitFor([this] { return m_callback.started.load() == 1; }));
    // Listening once a client can connect.
    ASSERT_TRUE(kxtest::WaitFor([this] {
      const int fd = ConnectLoopback(m_port);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }));
  }
  bool Answered(const std::string& out) const { return out.find("HTTP/1.1 200 OK") != std::string::npos; }
  const Statistics& Pool() { return m_server->Shared().Pool().GetStatistics(); }
  void TearDown() override {
    if (m_server) m_server->Stop();
    if (m_thread.joinable()) m_thread.join();
    m_server.reset();
  }

  // curl's output (headers with -i) for the request bodies, one connection.
  std::string Curl(const std::vector<std::string>& bodies, const std::string& extra = "") {
    std::string cmd = "curl -sk -i --compressed" + extra;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const std::string file = m_dir.path() + "/req" + std::to_string(i) + ".xml";
      std::ofstream(file) << bodies[i];
      if (i) cmd += " --next -sk -i --compressed";
      cmd += " -H 'Content-Type: text/xml' --data-binary @" + file + " https://127.0.0.1:" + std::to_string(m_port) + "/";
    }
    return brokertest::ShellOutput(cmd);
  }

  kxtest::TempCwd m_dir;
  kxtest::TestCa m_ca;
  kxtest::PortReservation m_reserved;  // no other process takes the port meanwhile
  std::uint16_t m_port = 0;
  owning_ptr<Crypto::SSLContext> m_context;
  owning_ptr<DynamicLibrary> m_adapter;
  owning_ptr<DynamicLibrary> m_plugIn;
  owning_ptr<Server> m_server;
  BrokerServeCallback m_callback;
  std::thread m_thread;
  std::string m_runError;
};

TEST_F(BrokerServeTest, CallAnswersFaultsAndStops) {
  kxtest::LogCapture log("kstr.PolicyBroker.Service");
  // A method that needs no token answers its version record.
  const std::string spec = Curl({CallOf("GetServerSpecVersion", "")});
  EXPECT_NE(spec.find("HTTP/1.1 200 OK"), std::string::npos) << spec;
  EXPECT_NE(spec.find("<ns:Response><ns:Result"), std::string::npos) << spec;
  EXPECT_TRUE(log.Has(diag::LV_DEBUG, "method: GetServerSpecVersion"));

  // Wrong case: the InvalidMethod fault, type 4 in the detail, status 500.
  const std::string wrong = Curl({CallOf("logon", "")});
  EXPECT_NE(wrong.find("500 Internal Server Error"), std::string::npos) << wrong;
  EXPECT_NE(wrong.find("<faultstring>ServerException</faultstring>"), std::string::npos);
  EXPECT_NE(wrong.find("<ns:data>00000004</ns:data>"), std::string::npos);

  // No ns:method: the same fault, no handler runs.
  const std::string noMethod =
      Curl({Envelope("<ns:Call><ns:input><ns:data></ns:data></ns:input></ns:Call>")});
  EXPECT_NE(noMethod.find("<ns:data>00000004</ns:data>"), std::string::npos) << noMethod;

  // A GetObject payload that ends after the type: server error 500.
  const std::string token = Units({4}) + "abcd";
  const std::string shortPayload = token + std::string("\x00\x08", 2);
  const std::string truncated = Curl({CallOf("GetObject", shortPayload)});
  EXPECT_NE(truncated.find("500 Internal Server Error"), std::string::npos) << truncated;

  // Perform with a count of 0xFFFFFFFF reads until the payload ends: 500,
  // and nothing is reserved from the count.
  BrokerServeLargestAllocation::Start();
  const std::string huge = Curl({CallOf("Perform", token + Units({1, 0xFFFFFFFFu}))});
  const std::size_t largest = BrokerServeLargestAllocation::Stop();
  EXPECT_NE(huge.find("500 Internal Server Error"), std::string::npos) << huge;
  if (BrokerServeLargestAllocation::Available()) {
    EXPECT_LT(largest, kBrokerServeAllocationBound);
  }

  // A body that is not Call: a fault and the connection closes.
  const std::string notCall = Curl({Envelope("<ns:Other/>")});
  EXPECT_NE(notCall.find("SOAP-ENV:Fault"), std::string::npos) << notCall;

  // SOAP 1.2 in, SOAP 1.2 out.
  const std::string v12 = Curl({Envelope("<ns:Call><ns:method>GetServerSpecVersion</ns:method><ns:input>"
                                         "<ns:data></ns:data></ns:input></ns:Call>",
                                         true)});
  EXPECT_NE(v12.find("http://www.w3.org/2003/05/soap-envelope"), std::string::npos) << v12;

  // Two requests on one kept-alive connection, input before method.
  const std::string twice =
      Curl({CallOf("GetServerSpecVersion", ""),
            Envelope("<ns:Call><ns:input><ns:data></ns:data></ns:input><ns:method>GetServerSpecVersion</ns:method>"
                     "<ns:method>logon</ns:method></ns:Call>")});
  std::size_t first = twice.find("200 OK");
  ASSERT_NE(first, std::string::npos) << twice;
  EXPECT_NE(twice.find("200 OK", first + 1), std::string::npos) << twice;

  m_server->Stop();
  m_thread.join();
  EXPECT_EQ(m_callback.stopping.load(), 1);
}


TEST_F(BrokerServeTest, IdleClientHoldsOneWorkerUntilTheStopClosesIt) {
  const int idle = ConnectLoopback(m_port);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(kxtest::WaitFor([this] { return Pool().GetActiveCount() == 1; }));
  // A second client is served by another worker meanwhile.
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
  EXPECT_TRUE(kxtest::WaitFor([this] { return Pool().GetActiveCount() == 1; }));
  m_server->Stop();
  m_thread.join();
  char c;
  EXPECT_EQ(::read(idle, &c, 1), 0);  // the stop ended the connection
  ::close(idle);
  EXPECT_TRUE(kxtest::WaitFor([this] { return Pool().GetActiveCount() == 0; }));
}

TEST_F(BrokerServeTest, StopWhileWaitingForTheNextRequestSendsCloseNotify) {
  const std::string out = m_dir.path() + "/s_client.txt";
  const std::string cmd = "openssl s_client -ign_eof -tls1_2 -msg -connect 127.0.0.1:" + std::to_string(m_port) +
                          " < /dev/null > " + out + " 2>&1 & echo $!";
  std::string pid = brokertest::ShellOutput(cmd);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  ASSERT_TRUE(kxtest::WaitFor(
      [&] { return BrokerServeReadFile(out).find("Verify return code") != std::string::npos; }, kHangGuardMs));
  m_server->Stop();
  m_thread.join();
  EXPECT_TRUE(kxtest::WaitFor([&] { return BrokerServeReadFile(out).find("close_notify") != std::string::npos; },
                              kHangGuardMs))
      << BrokerServeReadFile(out);
  brokertest::ShellOutput("kill " + pid + " 2>/dev/null");
}

TEST_F(BrokerServeTest, HandshakeWithoutACommonCipherIsLoggedAsACryptoError) {
  kxtest::LogCapture log("kstr.PolicyBroker.Service.Global");
  const std::string out = brokertest::ShellOutput("openssl s_client -tls1_2 -cipher AES128-SHA -connect 127.0.0.1:" +
                                      std::to_string(m_port) + " < /dev/null");
  EXPECT_EQ(out.find("Cipher is AES128-SHA"), std::string::npos) << out;
  EXPECT_TRUE(kxtest::WaitFor([&] {
    for (const diag::LogRecord& r : log.Records()) {
      if (r.level == diag::LV_ERROR && r.text.find("Crypto") != std::string::npos) return true;
    }
    return false;
  }));
}

TEST_F(BrokerServeTest, NonCallBodyEndsItsWorkerAndThePoolServesOn) {
  kxtest::LogCapture log("kstr.PolicyBroker.Service.ProcessingJob");
  EXPECT_NE(Curl({Envelope("<ns:Other/>")}).find("SOAP-ENV:Fault"), std::string::npos);
  EXPECT_TRUE(kxtest::WaitFor([&] { return log.Has(diag::LV_ERROR, "gSOAP error 13"); }));
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
}

TEST_F(BrokerServeTest, AcceptFailuresOfOneClientKeepTheListenerAndOthersEndIt) {
  ListenJobBase::InjectAcceptErrorForTests(ECONNABORTED);
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));

  kxtest::LogCapture log("kstr.PolicyBroker.Service.ListenJobBase");
  ListenJobBase::InjectAcceptErrorForTests(EBADF);
  const int fd = ConnectLoopback(m_port);
  m_thread.join();  // the listen thread's failure stops the server
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(m_runError, "");
  EXPECT_EQ(m_callback.stopping.load(), 1);
  EXPECT_EQ(log.Records().size(), 1u);
}

TEST_F(BrokerServeTest, ServesAgainOnceDescriptorsAreFree) {
  // Injected rather than by lowering RLIMIT_NOFILE: the sanitizers' own
  // checks need descriptors and report false errors without them.
  kxtest::LogCapture log("kstr.PolicyBroker.Service.ListenJobBase");
  ListenJobBase::InjectAcceptErrorForTests(EMFILE);
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
  EXPECT_TRUE(log.Has(diag::LV_ERROR, "Too many open files"));
}

class BrokerHighDescriptorTest : public BrokerServeTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 1100; ++i) m_files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Start();
  }
  void TearDown() override {
    BrokerServeTest::TearDown();
    for (int fd : m_files) ::close(fd);
  }
  std::vector<int> m_files;
};

TEST_F(BrokerHighDescriptorTest, WaitsWorkAboveTheSelectLimit) {
  ASSERT_GT(m_files.back(), 1024);
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
}

// Whether the broker closes `fd` within `milliseconds` (end of stream or reset).
bool ClosedByBroker(int fd, int milliseconds) {
  pollfd p = {fd, POLLIN, 0};
  if (::poll(&p, 1, milliseconds) != 1) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;
}

class BrokerSizeLimitTest : public BrokerServeTest {
 protected:
  std::string GeneralConfig() const override { return "max_message_size = 1048576\n"; }
};

TEST_F(BrokerSizeLimitTest, OversizeCallWithoutATokenIsRefusedBeforeItIsRead) {
  // 16 MiB of hexadecimal text; the engine would keep its 8 MiB of bytes.
  const std::vector<std::string> big = {CallOf("GetServerSpecVersion", std::string(8u << 20, 'x'))};
  const struct {
    const char* how;
    const char* extra;
  } cases[] = {{"declared length", ""}, {"chunked", " -H 'Transfer-Encoding: chunked'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    BrokerServeLargestAllocation::Start();
    const std::string out = Curl(big, c.extra);
    const std::size_t largest = BrokerServeLargestAllocation::Stop();
    EXPECT_FALSE(Answered(out)) << out.substr(0, 400);
    if (BrokerServeLargestAllocation::Available()) {
      EXPECT_LT(largest, kBrokerServeAllocationBound);
    }
    if (std::string(c.extra).empty()) {
      EXPECT_NE(out.find("HTTP/1.1 413"), std::string::npos) << out.substr(0, 400);
    }
  }
  // A head the engine cannot parse, then a length past the limit: no buffer
  // of that length.
  for (const char* head : {"P 291\nContent-Length:8087777\n\n", "HTTP/1.1 200 OK\r\nContent-Length: 8087777\r\n\r\n"}) {
    SCOPED_TRACE(head);
    BrokerTlsClient client(m_port);
    ASSERT_TRUE(client.Connected());
    BrokerServeLargestAllocation::Start();
    ASSERT_TRUE(client.Send(head + std::string(1000, 'x')));
    client.ReadToEnd();
    const std::size_t largest = BrokerServeLargestAllocation::Stop();
    if (BrokerServeLargestAllocation::Available()) {
      EXPECT_LT(largest, kBrokerServeAllocationBound);
    }
  }
  // Within the limit, served as ever.
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", std::string(100000, 'x'))})));
  EXPECT_TRUE(kxtest::WaitFor([this] { return Pool().GetActiveCount() == 0; }));
}

// What the engine allocated for a request is freed once it is answered, not
// kept until the connection ends: the clients that keep their connection
// (the API server, the filtering service) would grow the broker with every
// call they make.
TEST_F(BrokerServeTest, AKeptConnectionHoldsNoMemoryOfAnsweredRequests) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::size_t kPayload = 32 * 1024;
  constexpr int kCalls = 40;
  BrokerTlsClient client(m_port);
  ASSERT_TRUE(client.Connected());
  const std::string body = CallOf("GetServerSpecVersion", std::string(kPayload, 'x'));
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto call = [&] {
    std::string reply;
    return client.Send(request) && client.ReadReply(reply) && Answered(reply);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call());  // the engine's own buffers reach their size
  const std::size_t before = __sanitizer_get_current_allocated_bytes();
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(call()) << "call " << i;
  const std::size_t after = __sanitizer_get_current_allocated_bytes();
  EXPECT_LT(after, before + kCalls * kPayload / 4);
#else
  GTEST_SKIP() << "heap in use is counted only under a sanitizer";
#endif
}

// A client that ends without a close-notify (a program stopped, a library
// that skips it) has gone like one that sent it: after such an end the TLS
// connection cannot be shut down ("shutdown while in init"), which is no
// error of the broker's to log.
TEST_F(BrokerServeTest, AClientThatLeavesWithoutCloseNotifyIsNoError) {
  ASSERT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
  ASSERT_TRUE(kxtest::WaitFor([this] { return m_server->Shared().OpenConnections() == 0; }));
  kxtest::LogCapture log("kstr.PolicyBroker.Service.Global");
  const std::string body = CallOf("GetServerSpecVersion", "");
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  for (const bool answered : {true, false}) {
    {
      BrokerTlsClient client(m_port);  // its end sends no close-notify
      ASSERT_TRUE(client.Connected());
      std::string reply;
      if (answered) {
        ASSERT_TRUE(client.Send(request) && client.ReadReply(reply) && Answered(reply));
      }
    }
    ASSERT_TRUE(kxtest::WaitFor([this] { return m_server->Shared().OpenConnections() == 0; }));
  }
  for (const diag::LogRecord& r : log.Records()) EXPECT_NE(r.level, diag::LV_ERROR) << r.text;
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
}

TEST_F(BrokerServeTest, AnswersAreCompressedOnlyForAClientThatAcceptsIt) {
  const std::string file = m_dir.path() + "/spec.xml";
  std::ofstream(file) << CallOf("GetServerSpecVersion", "");
  const std::string url = " -H 'Content-Type: text/xml' --data-binary @" + file + " https://127.0.0.1:" +
                          std::to_string(m_port) + "/";
  std::string plain = brokertest::ShellOutput("curl -sk -i" + url);
  std::string gzip = brokertest::ShellOutput("curl -sk -i --compressed" + url);
  for (std::string* text : {&plain, &gzip}) {
    for (char& ch : *text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  EXPECT_NE(plain.find("200 ok"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("content-encoding"), std::string::npos) << plain;
  EXPECT_NE(plain.find("<ns:response>"), std::string::npos) << plain;
  EXPECT_NE(gzip.find("content-encoding: gzip"), std::string::npos) << gzip;
  EXPECT_NE(gzip.find("<ns:response>"), std::string::npos) << gzip;
}

// A client that sends its request and closes at once: the first write of
// the answer reaches it, the next finds the peer gone (EPIPE). The rest of
// the answer counts as sent and the connection ends without a TLS error:
// no "bad length" for the next, shorter write, no "shutdown while in init".
TEST_F(BrokerServeTest, AClientGoneDuringTheAnswerEndsItsConnectionQuietly) {
  // The start-up probe left before its handshake (logged on its own): once
  // a request is answered it was served, and the log is this test's.
  ASSERT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
  ASSERT_TRUE(kxtest::WaitFor([this] { return Pool().GetActiveCount() == 0; }));
  kxtest::LogCapture log("kstr.PolicyBroker.Service");
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_TRUE(client);
  // TLS 1.2: no session ticket after the handshake, so the client closes
  // with nothing unread and the broker's socket sees its end, not a reset.
  SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
  const std::string body = CallOf("GetServerSpecVersion", "");
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int round = 0; round < 5; ++round) {
    const int fd = ConnectLoopback(m_port);
    ASSERT_GE(fd, 0);
    const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(client.get()), &SSL_free);
    SSL_set_fd(ssl.get(), fd);
    ASSERT_EQ(1, SSL_connect(ssl.get()));
    ASSERT_EQ(static_cast<int>(request.size()), SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())));
    ::close(fd);
    ASSERT_TRUE(kxtest::WaitFor([this] { return Pool().GetActiveCount() == 0; }));
  }
  for (const diag::LogRecord& r : log.Records()) EXPECT_NE(diag::LV_ERROR, r.level) << r.text;
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
}

class BrokerIdleTimeoutTest : public BrokerServeTest {
 protected:
  std::string GeneralConfig() const override { return "read_timeout = 1\n"; }
};

TEST_F(BrokerIdleTimeoutTest, SilentClientIsDroppedAfterTheReadTimeout) {
  const int idle = ConnectLoopback(m_port);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(kxtest::WaitFor([this] { return Pool().GetActiveCount() == 1; }));
  EXPECT_TRUE(ClosedByBroker(idle, 20000));
  ::close(idle);
  EXPECT_TRUE(kxtest::WaitFor([this] { return Pool().GetActiveCount() == 0; }));
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
}

class BrokerConnectionCapTest : public BrokerServeTest {
 protected:
  std::string GeneralConfig() const override { return "max_connections = 2\n"; }
  std::uint32_t Open() { return m_server->Shared().OpenConnections(); }
};

TEST_F(BrokerConnectionCapTest, TheClientPastTheCapIsRefusedWithALogLine) {
  kxtest::LogCapture log("kstr.PolicyBroker.Service.Global");
  // Once a request is answered the start-up probe, accepted before it, has
  // been counted; then both are gone.
  ASSERT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
  ASSERT_TRUE(kxtest::WaitFor([this] { return Open() == 0; }));
  // Both past their handshake: neither makes room for a newcomer.
  auto first = std::make_unique<BrokerTlsClient>(m_port);
  BrokerTlsClient second(m_port);
  ASSERT_TRUE(first->Connected() && second.Connected());
  ASSERT_TRUE(kxtest::WaitFor([this] { return Open() == 2 && m_server->Shared().Connections().InHandshake() == 0; }));
  EXPECT_FALSE(log.Has(diag::LV_WARN, "Connection limit of 2 reached: refusing new connections"));
  const int third = ConnectLoopback(m_port);
  ASSERT_GE(third, 0);
  EXPECT_TRUE(ClosedByBroker(third, 20000));
  ::close(third);
  EXPECT_TRUE(log.Has(diag::LV_WARN, "Connection limit of 2 reached: refusing new connections (the first from 127.0.0.1)"));
  EXPECT_EQ(2u, Open());
  first.reset();
  ASSERT_TRUE(kxtest::WaitFor([this] { return Open() == 1; }));
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
}

class BrokerAddressCapTest : public BrokerServeTest {
 protected:
  std::string GeneralConfig() const override {
    return "max_connections = 4\nmax_connections_per_address = 2\nhandshake_timeout = 600\n"
           "max_connections_per_address_exempt = 127.0.0.9\n";
  }
  std::uint32_t Open() { return m_server->Shared().OpenConnections(); }
  // Made before the server, whose start names the exempt addresses.
  kxtest::LogCapture m_startLog{"kstr.PolicyBroker.Service.Global"};
};

// The local components' address is limited by the total alone (and named
// at start); another address still by its own limit.
TEST_F(BrokerAddressCapTest, AnExemptAddressIsNeverRefusedByThePerAddressCap) {
  EXPECT_TRUE(m_startLog.Has(diag::LV_INFO, "Connections from 127.0.0.9 are exempt from the limit of 2 per address"))
      << ::testing::PrintToString(m_startLog.Lines());
  ASSERT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
  ASSERT_TRUE(kxtest::WaitFor([this] { return Open() == 0; }));
  std::vector<int> local = {ConnectFrom("127.0.0.9", m_port), ConnectFrom("127.0.0.9", m_port),
                            ConnectFrom("127.0.0.9", m_port)};
  ASSERT_TRUE(kxtest::WaitFor([this] { return Open() == 3; }));
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")}, " --interface 127.0.0.9")));
  for (int fd : local) {
    pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 0));
    ::close(fd);
  }
  EXPECT_FALSE(m_startLog.Has(diag::LV_WARN, "per address reached by 127.0.0.9"));
}


// One address up to its cap while others are still served; at the total
// cap the connections still in their handshake make room for new clients.
TEST_F(BrokerAddressCapTest, OneHostCannotLockOthersOut) {
  ASSERT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
  ASSERT_TRUE(kxtest::WaitFor([this] { return Open() == 0; }));
  kxtest::LogCapture log("kstr.PolicyBroker.Service.Global");
  std::vector<int> silent = {ConnectFrom("127.0.0.1", m_port), ConnectFrom("127.0.0.1", m_port)};
  ASSERT_TRUE(kxtest::WaitFor([this] { return Open() == 2; }));
  for (int i = 0; i < 2; ++i) {
    const int refused = ConnectFrom("127.0.0.1", m_port);
    EXPECT_TRUE(ClosedByBroker(refused, 20000));
    ::close(refused);
  }
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("per address reached") != std::string::npos; }));
  EXPECT_TRUE(log.Has(diag::LV_WARN, "Connection limit of 2 per address reached by 127.0.0.1: refusing its new connections"));
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")}, " --interface 127.0.0.2")));
  // The answered client's connection is counted until the broker has let it go.
  ASSERT_TRUE(kxtest::WaitFor([this] { return Open() == 2; }));

  // Four open, none past its handshake: a new client takes the place of the
  // oldest, which is closed.
  silent.push_back(ConnectFrom("127.0.0.2", m_port));
  silent.push_back(ConnectFrom("127.0.0.3", m_port));
  ASSERT_TRUE(kxtest::WaitFor([this] { return Open() == 4; }));
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")}, " --interface 127.0.0.4")));
  EXPECT_TRUE(ClosedByBroker(silent[0], 20000));
  EXPECT_TRUE(log.Has(diag::LV_WARN, "Connection limit of 4 reached: closing connections still in their handshake "
                                     "(the first from 127.0.0.1) for new ones (the first from 127.0.0.4)"));
  for (int fd : silent) ::close(fd);
}

// The Arbiter program at its total limit, filled from many loopback
// addresses while the local components' address (exempt, default settings)
// holds the most: a connection still in its handshake, two idle ones and one
// in use. Newcomers from further addresses take the places of the others'
// connections, or are refused; the local ones are never closed and the one in
// use is answered throughout.
class BrokerProgramFloodTest : public ::testing::Test {
 protected:
  static constexpr int kLimit = 40;
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    m_broker = std::make_unique<kxtest::ArbiterProcess>(
        ARBITER_PROGRAM, ARBITER_SOURCE_DIR "/i18n/ServiceMsgCat.xml", 0, "adapter = DbSqlite\nserver = policy.db",
        std::vector<std::string>{"libDbSqlite.so", "libDatastorePlugin.so"});
    // Only the limit can end a connection while the test runs.
    const std::string cfg = m_broker->Directory() + "/Arbiter.cfg";
    std::string text = BrokerServeReadFile(cfg);
    text.replace(text.find("[general]\n"), 10,
                 "[general]\nmax_connections = " + std::to_string(kLimit) +
                     "\nhandshake_timeout = 600\nread_timeout = 600\nrequest_timeout = 600\n");
    std::ofstream(cfg, std::ios::trunc) << text;
    ASSERT_TRUE(m_broker->Start(kHangGuardMs)) << m_broker->Log();
  }
  std::unique_ptr<kxtest::ArbiterProcess> m_broker;
};

TEST_F(BrokerProgramFloodTest, LocalConnectionsAreNeverClosedForNewcomers) {
  const std::uint16_t port = m_broker->Port();
  const std::string body = CallOf("GetServerSpecVersion", "");
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  BrokerTlsClient inUse(port);
  ASSERT_TRUE(inUse.Connected());
  const auto answers = [&] {
    std::string reply;
    return inUse.Send(request) && inUse.ReadReply(reply) &&
           reply.find("HTTP/1.1 200 OK") != std::string::npos;
  };
  ASSERT_TRUE(answers());
  // Accepted in order: once a later client's handshake is done, this one
  // is counted (and stays in its handshake).
  const int handshaking = ConnectFrom("127.0.0.1", port);
  ASSERT_GE(handshaking, 0);
  std::vector<std::unique_ptr<BrokerTlsClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<BrokerTlsClient>(port));
    ASSERT_TRUE(held.back()->Connected());
  }
  // The others, two from each address, up to the limit. The start's probe
  // may still be counted when the last one comes: it can be refused.
  int others = 0;
  for (int i = 0; static_cast<int>(held.size()) + 2 < kLimit; ++i) {
    held.push_back(std::make_unique<BrokerTlsClient>(port, "127.0.1." + std::to_string(1 + i / 2)));
    others += held.back()->Connected() ? 1 : 0;
  }
  ASSERT_GE(others, kLimit - 5);
  int served = 0;
  std::vector<std::unique_ptr<BrokerTlsClient>> newcomers;
  for (int i = 0; i < kLimit; ++i) {
    newcomers.push_back(std::make_unique<BrokerTlsClient>(port, "127.0.2." + std::to_string(1 + i)));
    served += newcomers.back()->Connected() ? 1 : 0;
    if (i % 5 == 4) {
      EXPECT_TRUE(answers()) << i;
    }
  }
  EXPECT_GT(served, 0);
  EXPECT_TRUE(answers());
  const std::string log = m_broker->Log();
  EXPECT_NE(log.find("Connection limit of " + std::to_string(kLimit) + " reached: closing connections"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("the first from 127.0.0.1) for new ones"), std::string::npos) << log;
  std::vector<int> local = {handshaking, held[0]->Fd(), held[1]->Fd(), inUse.Fd()};
  for (int fd : local) {
    pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 0)) << fd;
  }
  ::close(handshaking);
}

// The API server opens a connection per transaction: at the limit, with
// strangers from many addresses holding two each (none holds two more than
// the local address), each new local connection still takes a stranger's
// place, one of a different address each time, and is answered.
TEST_F(BrokerProgramFloodTest, ALocalNewcomerGetsInAmongStrangersHoldingTwoEach) {
  const std::uint16_t port = m_broker->Port();
  const std::string body = CallOf("GetServerSpecVersion", "");
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto answered = [&](BrokerTlsClient& client) {
    std::string reply;
    return client.Connected() && client.Send(request) && client.ReadReply(reply) &&
           reply.find("HTTP/1.1 200 OK") != std::string::npos;
  };
  // The local components' long-lived connections.
  std::vector<std::unique_ptr<BrokerTlsClient>> local;
  for (int i = 0; i < 2; ++i) {
    local.push_back(std::make_unique<BrokerTlsClient>(port));
    ASSERT_TRUE(answered(*local.back()));
  }
  struct Stranger {
    std::string address;
    std::unique_ptr<BrokerTlsClient> client;
  };
  std::vector<Stranger> strangers;
  for (int i = 0; static_cast<int>(local.size() + strangers.size()) < kLimit; ++i) {
    const std::string address = "127.0.1." + std::to_string(1 + i / 2);
    strangers.push_back({address, std::make_unique<BrokerTlsClient>(port, address)});
  }
  // The start's probe may still have held a place when the last came: that
  // one comes again once the probe has gone, so the broker is full.
  for (Stranger& s : strangers) {
    if (s.client->Connected()) continue;
    ASSERT_TRUE(kxtest::WaitFor([&] {
      s.client = std::make_unique<BrokerTlsClient>(port, s.address);
      return s.client->Connected();
    })) << s.address;
  }
  const int kNewcomers = 3;
  for (int i = 0; i < kNewcomers; ++i) {
    local.push_back(std::make_unique<BrokerTlsClient>(port));
    EXPECT_TRUE(answered(*local.back())) << "local newcomer " << i;
  }
  std::set<std::string> closedFrom;
  int closed = 0;
  for (const Stranger& s : strangers) {
    if (!s.client->Connected()) continue;
    pollfd p = {s.client->Fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      ++closed;
      closedFrom.insert(s.address);
    }
  }
  EXPECT_EQ(closed, kNewcomers);
  EXPECT_EQ(static_cast<int>(closedFrom.size()), closed) << "each from the address then holding most";
  for (std::size_t i = 0; i < local.size(); ++i) EXPECT_TRUE(answered(*local[i])) << "local " << i;
  const std::string log = m_broker->Log();
  EXPECT_NE(log.find("for new ones (the first from 127.0.0.1)"), std::string::npos) << log;
}

class BrokerDeadlineTest : public BrokerServeTest {
 protected:
  // The idle time-out far beyond the deadlines: only they can end a client
  // that sends a byte now and then.
  std::string GeneralConfig() const override { return "handshake_timeout = 1\nrequest_timeout = 2\nread_timeout = 600\n"; }
};

// Sends `next()` every `stepMs` until the broker closes `fd` (true) or 30 s
// pass (false).
template <class Next>
bool TrickleUntilClosedEvery(int fd, int stepMs, Next next) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    const auto step = std::chrono::steady_clock::now() + std::chrono::milliseconds(stepMs);
    if (!next()) return true;
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, stepMs) == 1) {
      char c;
      if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return true;
      // Bytes the client leaves unread (a TLS session ticket) make every
      // later poll return at once: the pace is kept all the same.
      std::this_thread::sleep_until(step);
    }
  }
  return false;
}

// As above, every 100 ms; a fresh client is served meanwhile.
template <class Next>
bool TrickleUntilClosed(int fd, Next next) {
  return TrickleUntilClosedEvery(fd, 100, next);
}

class BrokerSlowRequestTest : public BrokerServeTest {
 protected:
  // Only the pace can end these clients: the other deadlines are far.
  std::string GeneralConfig() const override {
    return "max_connections = 6\nmin_request_rate = 100\nmin_request_rate_grace = 1\nread_timeout = 600\n"
           "request_timeout = 600\n";
  }
  std::uint32_t Open() { return m_server->Shared().OpenConnections(); }
};

// Clients from three addresses fill the broker with requests that trickle
// (a head, then a body byte every 200 ms): a fresh client takes the place
// of one at once, and every trickling one is closed once its pace falls
// behind, a second plus a second per 100 bytes after its first byte.
TEST_F(BrokerSlowRequestTest, SlowBodiesDoNotKeepFreshClientsOut) {
  ASSERT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
  ASSERT_TRUE(kxtest::WaitFor([this] { return Open() == 0; }));
  kxtest::LogCapture log("kstr.PolicyBroker.Service");
  const std::string body = CallOf("GetServerSpecVersion", "");
  const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  std::vector<std::unique_ptr<BrokerTlsClient>> slow;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 2; ++i) {
      slow.push_back(std::make_unique<BrokerTlsClient>(m_port, source));
      ASSERT_TRUE(slow.back()->Connected());
    }
  }
  ASSERT_TRUE(kxtest::WaitFor([this] { return Open() == 6; }));
  // The heads only once all six are in: a pace runs from its request's first
  // byte, and handshakes on a busy machine can outlast the first one's.
  for (const auto& client : slow) ASSERT_TRUE(client->Send(head));
  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> trickles;
  std::vector<int> closed(slow.size(), 0);
  std::vector<double> closedAfter(slow.size(), 0);
  for (std::size_t c = 0; c < slow.size(); ++c) {
    trickles.emplace_back([&, c] {
      std::size_t at = 0;
      closed[c] = TrickleUntilClosedEvery(slow[c]->Fd(), 200,
                                         [&] { return at < body.size() && slow[c]->Send(body.substr(at++, 1)); });
      closedAfter[c] = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    });
  }
  // At the limit: a fresh client from a fourth address is served, taking
  // the place of a trickling one (the limit's warning below says so; a
  // wall-clock bound here would measure curl's start on a busy machine).
  {
    // In process, not curl: a program's start on a busy machine could
    // outlast the paces, and the limit would not be met.
    BrokerTlsClient fresh(m_port, "127.0.0.5");
    std::string reply;
    EXPECT_TRUE(fresh.Connected() && fresh.Send(head + body) && fresh.ReadReply(reply) && Answered(reply)) << reply;
  }
  for (std::thread& t : trickles) t.join();
  for (std::size_t c = 0; c < slow.size(); ++c) {
    EXPECT_TRUE(closed[c]) << c;
    EXPECT_LT(closedAfter[c], 10.0) << c;
  }
  EXPECT_TRUE(log.Has(diag::LV_WARN, "Connection limit of 6 reached: closing connections that sent least for their "
                                     "age, of the addresses holding most"))
      << ::testing::PrintToString(log.Lines());
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.find("Closing connections whose requests arrive slower than 100 bytes a second after 1 s") !=
                     std::string::npos;
            })) << ::testing::PrintToString(lines);
  EXPECT_TRUE(log.Has(diag::LV_DEBUG, "Connection closed: its request came slower than 100 bytes a second after 1 s"));
  // Closed for the pace or for the newcomer: quietly.
  for (const diag::LogRecord& r : log.Records()) EXPECT_NE(diag::LV_ERROR, r.level) << r.text;
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
}

TEST_F(BrokerDeadlineTest, TricklingHandshakesAndRequestsAreClosedAtTheirDeadline) {
  // Once a request is answered the start-up probe has been served (and its
  // log written): the log is this test's.
  ASSERT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
  ASSERT_TRUE(kxtest::WaitFor([this] { return Pool().GetActiveCount() == 0; }));
  kxtest::LogCapture log("kstr.PolicyBroker.Service");
  // A TLS record header that announces 512 bytes, then a byte at a time.
  const int handshake = ConnectLoopback(m_port);
  const std::string header("\x16\x03\x01\x02\x00", 5);
  ASSERT_EQ(5, ::send(handshake, header.data(), header.size(), MSG_NOSIGNAL));
  std::thread fresh([&] { EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")}))); });
  EXPECT_TRUE(TrickleUntilClosed(handshake, [&] { return ::send(handshake, "\0", 1, MSG_NOSIGNAL) == 1; }));
  fresh.join();
  ::close(handshake);

  // A head, then a body, a byte at a time.
  const std::string body = CallOf("GetServerSpecVersion", "");
  const std::string head =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  for (const std::string& prefix : {std::string(), head}) {
    SCOPED_TRACE(prefix.empty() ? "head" : "body");
    BrokerTlsClient client(m_port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(prefix.empty() || client.Send(prefix));
    const std::string rest = prefix.empty() ? head + body : body;
    std::size_t at = 0;
    std::thread other([&] { EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")}))); });
    EXPECT_TRUE(TrickleUntilClosed(client.Fd(), [&] { return at < rest.size() && client.Send(rest.substr(at++, 1)); }));
    other.join();
    EXPECT_LT(at, rest.size());
  }
  // Closed at a deadline: a debug line each, no error.
  EXPECT_TRUE(log.Has(diag::LV_DEBUG, "Connection closed: its handshake did not end within 1000 ms"));
  EXPECT_TRUE(log.Has(diag::LV_DEBUG, "Connection closed: its request did not end within 2000 ms"));
  for (const diag::LogRecord& r : log.Records()) EXPECT_NE(diag::LV_ERROR, r.level) << r.text;
}

// Both lengths in one head: 400 and the connection ends.
TEST_F(BrokerServeTest, RequestWithBothLengthsIsRefused) {
  BrokerTlsClient client(m_port);
  ASSERT_TRUE(client.Connected());
  const std::string body = CallOf("GetServerSpecVersion", "");
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: 5\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n" +
                          [&] {
                            char size[16];
                            std::snprintf(size, sizeof size, "%zx", body.size());
                            return std::string(size);
                          }() + "\r\n" + body + "\r\n0\r\n\r\n"));
  const std::string reply = client.ReadToEnd();
  EXPECT_EQ(0u, reply.find("HTTP/1.1 400")) << reply;
  EXPECT_EQ(std::string::npos, reply.find("200 OK")) << reply;
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
}

TEST(BrokerListenTest, ListeningIsToldOnlyOnceTheAddressIsBound) {
  kxtest::TempCwd dir;
  // Another program holds a port on the IPv4 wildcard.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const std::uint16_t port = ntohs(a.sin_port);
  std::ofstream(dir.path() + "/Arbiter.cfg")
      << "[general]\nlisten_port = " << port << "\n[database]\nserver = " << dir.path()
      << "/policy.db\n[replication]\nversion_check = false\nsync_check = false\nupgrade_check = false\n";
  const CfgFile cfg(dir.path() + "/Arbiter.cfg");
  owning_ptr<Crypto::SSLContext> context = Crypto::SSLContext::Create(Crypto::SSLContext::Method::SSLV23);
  DynamicLibrary adapter("libDbSqlite.so");
  DynamicLibrary plugIn("libFakeAdapter.so");
  Server server(port, *context, cfg, adapter, plugIn);
  BrokerServeCallback callback;
  int error = 0;
  try {
    server.Run(callback);
  } catch (const SysException& e) {
    error = e.GetError();
  }
  ::close(holder);
  EXPECT_EQ(error, EADDRINUSE);
  EXPECT_EQ(callback.started.load(), 0);
  EXPECT_EQ(callback.stopping.load(), 0);
}

TEST(BrokerListenTest, StopBeforeRunEndsTheListenThreadsAtTheirFirstWait) {
  kxtest::TempCwd dir;
  const kxtest::PortReservation port;
  std::ofstream(dir.path() + "/Arbiter.cfg")
      << "[general]\nlisten_port = " << port.Port() << "\n[database]\nserver = " << dir.path()
      << "/policy.db\n[replication]\nversion_check = false\nsync_check = false\nupgrade_check = false\n";
  const CfgFile cfg(dir.path() + "/Arbiter.cfg");
  owning_ptr<Crypto::SSLContext> context = Crypto::SSLContext::Create(Crypto::SSLContext::Method::SSLV23);
  DynamicLibrary adapter("libDbSqlite.so");
  DynamicLibrary plugIn("libFakeAdapter.so");
  kxtest::LogCapture log("kstr.PolicyBroker.Service");
  Server server(cfg.GetListenPort(), *context, cfg, adapter, plugIn);
  server.Stop();
  server.Stop();
  BrokerServeCallback callback;
  server.Run(callback);
  EXPECT_EQ(callback.stopping.load(), 1);
  EXPECT_TRUE(log.Has(diag::LV_INFO, "CheckUpgrade - Adding job succeeded"));
}

TEST(BrokerListenTest, DualStackServesThroughTheIPv4Wildcard) {
  // The resolver's order decides which wildcard holds the port.
  const AddrInfoList list(nullptr, "1", AI_PASSIVE, AF_UNSPEC, SOCK_STREAM, 0);
  std::vector<int> families;
  for (const addrinfo& ai : list) families.push_back(ai.ai_family);
  if (families != std::vector<int>{AF_INET, AF_INET6}) GTEST_SKIP() << "the resolver does not list IPv4 then IPv6";
  kxtest::TempCwd dir;
  const kxtest::PortReservation reserved;
  const std::uint16_t port = reserved.Port();
  std::ofstream(dir.path() + "/Arbiter.cfg")
      << "[general]\nlisten_port = " << port << "\n[database]\nserver = " << dir.path()
      << "/policy.db\n[replication]\nversion_check = false\nsync_check = false\nupgrade_check = false\n";
  const CfgFile cfg(dir.path() + "/Arbiter.cfg");
  owning_ptr<Crypto::SSLContext> context = Crypto::SSLContext::Create(Crypto::SSLContext::Method::SSLV23);
  DynamicLibrary adapter("libDbSqlite.so");
  DynamicLibrary plugIn("libFakeAdapter.so");
  kxtest::LogCapture log("kstr.PolicyBroker.Service.Global");
  Server server(port, *context, cfg, adapter, plugIn);
  BrokerServeCallback callback;
  std::thread run([&] { server.Run(callback); });
  EXPECT_TRUE(kxtest::WaitFor([&] {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  server.Stop();
  run.join();
  if (!log.Has(diag::LV_WARN, "Unable to bind to IPV6 address at ::")) {
    GTEST_SKIP() << "the IPv6 wildcard could be bound beside the IPv4 one here";
  }
}

class BrokerScriptedTest : public BrokerServeTest {
 protected:
  const char* AdapterName() const override { return "libFakeScripted.so"; }
  void Script(int kind) { reinterpret_cast<void (*)(int)>(m_adapter->GetSymbol("FakeScript"))(kind); }
};

TEST_F(BrokerScriptedTest, DatastoreFailuresAreLoggedByWhatTheySay) {
  struct Case {
    int kind;
    diag::KxLevel level;
    const char* text;
    const char* status;
  };
  const Case cases[] = {
      {1, diag::LV_WARN,
       "Kestrion Policy Database is not running or is not fully initialized. This is expected during a system "
       "restart based on service startup order.",
       "500 Internal"},
      {2, diag::LV_ERROR, "Kestrion Policy Database not installed correcly.", "500 Internal"},
      {3, diag::LV_WARN,
       "A client is requesting an invalid view. The client will automatically reconnect to obtain the current view.",
       "500 Internal"},
      {4, diag::LV_ERROR, "disk on fire", "500 Internal"},
      {5, diag::LV_DEBUG, "stale token", "500 Internal"},
      {6, diag::LV_ERROR, "scripted failure", "500 Internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    kxtest::LogCapture log("kstr.PolicyBroker.Service");
    Script(c.kind);
    const std::string out = Curl({CallOf("GetCurrentViewID", Units({4}) + "abcd")});
    EXPECT_NE(out.find(c.status), std::string::npos) << out;
    EXPECT_TRUE(log.Has(c.level, c.text));
    if (c.kind == 5) {
      for (const diag::LogRecord& r : log.Records()) {
        if (r.logger == "kstr.PolicyBroker.Service.Global") {
          EXPECT_LT(r.level, diag::LV_INFO) << r.text;
        }
      }
    }
    // A ServerException carries its type; a DBException is a plain server error.
    EXPECT_EQ(out.find("<faultstring>ServerException</faultstring>") != std::string::npos, c.kind != 6) << out;
  }
}

// A fault's reason is well-formed UTF-8 XML whatever its text: what is not
// UTF-8 is replaced, what XML does not take made blank or replaced, and
// every control character (C0, DEL, C1) made blank.
TEST_F(BrokerScriptedTest, AFaultsReasonIsWellFormedXmlWhateverItsBytes) {
  Script(10);
  const std::string out = Curl({CallOf("GetCurrentViewID", Units({4}) + "abcd")});
  EXPECT_NE(out.find("<ns:data>00000003</ns:data></ns:Result></ns:ServerException><ns:reason>caf\xEF\xBF\xBD "
                     "\xEF\xBF\xBD\xEF\xBF\xBD &lt;a&amp;b&gt;  \xEF\xBF\xBD     \xC2\xA0 \xC3\xA9t\xEF\xBF\xBD</ns:reason>"),
            std::string::npos)
      << out;
  EXPECT_TRUE(kstr::IsUTF8(out)) << out;
  const std::size_t body = out.find("<?xml");
  ASSERT_NE(body, std::string::npos) << out;
  if (brokertest::ShellOutput("command -v xmllint").empty()) return;
  const std::string file = m_dir.path() + "/fault.xml";
  std::ofstream(file, std::ios::binary) << out.substr(body);
  EXPECT_EQ("", brokertest::ShellOutput("xmllint --noout " + file));
}

// A damaged store: every call that meets it is refused with the fault's
// type, and the log tells it once as the store damaged, with what to do.
TEST_F(BrokerScriptedTest, ADamagedStoreIsToldOnceAsSuch) {
  kxtest::LogCapture log("kstr.PolicyBroker.Service");
  Script(7);
  for (int i = 0; i < 4; ++i) {
    const std::string out = Curl({CallOf("GetCurrentViewID", Units({4}) + "abcd")});
    EXPECT_NE(out.find("<ns:data>00000001</ns:data>"), std::string::npos) << out;
  }
  int told = 0;
  for (const diag::LogRecord& r : log.Records()) {
    if (r.level < diag::LV_INFO || r.text.find("scripted corruption") == std::string::npos) continue;
    ++told;
    EXPECT_EQ(diag::LV_ERROR, r.level);
    EXPECT_EQ("The policy store cannot be read: scripted corruption; every call that reads its damaged part fails "
              "until it is restored. Stop the broker and put the store's last backup in its place "
              "(docs/operations.md, \"Backing up the policy store\")",
              r.text);
  }
  EXPECT_EQ(1, told);
}

// The broker over libDbBridge.so and the test cluster: it starts while the
// server is down, answers NoDatabase, and serves once the server runs.
class BrokerBridgeTest : public BrokerServeTest {
 protected:
  const char* AdapterName() const override { return "libDbBridge.so"; }
  std::string DatabaseConfig() const override {
    return "adapter = DbBridge\nserver = " + m_cluster->Host() + "\nserver_port = " + std::to_string(m_cluster->Port()) +
           "\n";
  }
  void SetUp() override {
    m_cluster = kxtest::PostgresCluster::Shared();
    if (m_cluster == nullptr) GTEST_SKIP() << kxtest::PostgresCluster::Why();
    m_cluster->Start();
    m_cluster->ResetDatabase();
    {
      PolicyDB::SqlDatastore admin(std::make_unique<PolicyDB::PostgresConnection>(m_cluster->Host(), m_cluster->Port()));
      admin.SetHashIterations(10);
      admin.AddUser("admin", MakePassword("secret"));
    }
    m_cluster->Stop();
    Start();
  }
  void TearDown() override {
    BrokerServeTest::TearDown();
    if (m_cluster) m_cluster->Start();
  }
  std::string Logon() {
    std::vector<unsigned char> bytes;
    PolicyDB::ByteArrayWriter writer(bytes);
    PolicyDB::DataOutputStream out(writer);
    out << std::string("admin") << MakePassword("secret");
    return Curl({CallOf("Logon", std::string(bytes.begin(), bytes.end()))});
  }

  kxtest::PostgresCluster* m_cluster = nullptr;
};

TEST_F(BrokerBridgeTest, StartsWithoutTheDatabaseAndServesOnceItRuns) {
  {
    kxtest::LogCapture log("kstr.PolicyBroker.Service");
    const std::string down = Logon();
    EXPECT_NE(down.find("500 Internal"), std::string::npos) << down;
    EXPECT_NE(down.find("<ns:data>00000003</ns:data>"), std::string::npos) << down;
    EXPECT_TRUE(log.Has(diag::LV_WARN,
                        "Kestrion Policy Database is not running or is not fully initialized. This is expected during a "
                        "system restart based on service startup order."));
  }
  m_cluster->Start();
  const std::string up = Logon();
  EXPECT_NE(up.find("HTTP/1.1 200 OK"), std::string::npos) << up;

  // Without the database: the server ends the session, then refuses anew.
  m_cluster->DropDatabase();
  kxtest::LogCapture log("kstr.PolicyBroker.Service");
  EXPECT_NE(Logon().find("<ns:data>00000003</ns:data>"), std::string::npos);
  const std::string missing = Logon();
  EXPECT_NE(missing.find("<ns:data>00000003</ns:data>"), std::string::npos) << missing;
  EXPECT_TRUE(log.Has(diag::LV_ERROR, "Kestrion Policy Database not installed correcly."));
  m_cluster->CreateDatabase();
}

class BrokerFlakyCreateTest : public BrokerServeTest {
 protected:
  const char* AdapterName() const override { return "libFakeFlakyCreate.so"; }
};

TEST_F(BrokerFlakyCreateTest, SpecVersionNeedsNoDatastore) {
  // The start-up clean-up made the first datastore creation, which threw.
  EXPECT_EQ(m_adapter->GetFunction<int()>("FakeCreatedCount")(), 0);
  EXPECT_TRUE(Answered(Curl({CallOf("GetServerSpecVersion", "")})));
  EXPECT_EQ(m_adapter->GetFunction<int()>("FakeCreatedCount")(), 0);
}

TEST(BrokerPartsTest, AnswerBufferGrowsInWholeBlocks) {
  gSOAP::xsd__hexBinary array;
  Common::SoapArrayWriter writer(array);
  const std::string bytes(1024, 'x');
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  writer.Write(p, p + 512);
  EXPECT_EQ(writer.Reserved(), 512);
  writer.Write(p, p + 1);
  EXPECT_EQ(writer.Reserved(), 1024);
  writer.Write(p, p + 100);
  EXPECT_EQ(writer.Reserved(), 1024);
  EXPECT_EQ(array.__size, 613);

  gSOAP::xsd__hexBinary second;
  Common::SoapArrayWriter other(second);
  other.Write(p, p + 513);
  EXPECT_EQ(other.Reserved(), 1024);
}

TEST(BrokerPartsTest, StopEventWinsAndStays) {
  StopEvent stop;
  EXPECT_FALSE(stop.Test());
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  BasicSocket a(fds[0]);
  BasicSocket b(fds[1]);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  SocketWaiter waiter;
  EXPECT_TRUE(WaitForSocketRead(a, waiter, stop));
  stop.Signal();
  stop.Signal();
  EXPECT_FALSE(WaitForSocketRead(a, waiter, stop));
  EXPECT_TRUE(stop.Test());
  EXPECT_TRUE(stop.Test());
}

TEST(BrokerPartsTest, SchedulerWaitsAndLogsLocalDueTime) {
  kxtest::FakeClock clock(1700000000);
  const BackgroundTaskQueuePtr queue(new TaskQueue<BackgroundJob>());
  ThreadPool pool(queue);
  BackgroundJob job(pool, queue);
  EXPECT_EQ(job.GetWaitInterval(), 4294967295u);
  // Far beyond one wait: the capped wait ends, nothing is sent early.
  job.Schedule(ProcessingTaskPtr(), SysTime(1700000000 + 6000000, 0));
  EXPECT_EQ(job.GetWaitInterval(), 4294967295u);
  job.SetMaxWaitForTests(1);
  EXPECT_TRUE(job.RunOnce());
  EXPECT_EQ(job.Scheduled(), 1u);
}

class BrokerPartsCountTask : public Task<ProcessingJob> {
 public:
  explicit BrokerPartsCountTask(std::atomic<int>& runs) : m_runs(runs) {}
  void Execute(ProcessingJob&) override { ++m_runs; }

 private:
  std::atomic<int>& m_runs;
};

TEST(BrokerPartsTest, TasksDueTogetherGoOutInConsecutivePasses) {
  kxtest::FakeClock clock(1700000000);
  const BackgroundTaskQueuePtr queue(new TaskQueue<BackgroundJob>());
  ThreadPool pool(queue);
  BackgroundJob job(pool, queue);
  std::atomic<int> runs{0};
  job.Schedule(ProcessingTaskPtr(new BrokerPartsCountTask(runs)), SysTime(1700000000, 0));
  job.Schedule(ProcessingTaskPtr(new BrokerPartsCountTask(runs)), SysTime(1700000000, 0));
  EXPECT_EQ(job.GetWaitInterval(), 0u);
  EXPECT_TRUE(job.RunOnce());
  EXPECT_EQ(job.Scheduled(), 1u);
  EXPECT_TRUE(job.RunOnce());
  EXPECT_EQ(job.Scheduled(), 0u);
  EXPECT_TRUE(kxtest::WaitFor([&] { return runs.load() == 2; }));
  // A stop command ends the loop.
  queue->Put(BackgroundTaskPtr());
  EXPECT_FALSE(job.RunOnce());
}

TEST(BrokerPartsTest, RepeatIsLoggedInLocalTime) {
  kxtest::ScopedTimeZone zone("XST-2");
  kxtest::FakeClock clock(1706738280);  // 2024-01-31 21:58:00 UTC, 23:58 local
  kxtest::LogCapture log("kstr.PolicyBroker.Service.ProcessingJob");
  Statistics stats;
  const BackgroundTaskQueuePtr commands(new TaskQueue<BackgroundJob>());
  ProcessingJob job(1, ProcessingTaskQueuePtr(new TaskQueue<ProcessingJob>), MonitorTaskQueuePtr(new TaskQueue<MonitorJob>),
                    commands, stats);
  job.ScheduleRepeat(ProcessingTaskPtr(), SysTimeInterval::FromSeconds(60));
  EXPECT_TRUE(log.Has(diag::LV_INFO, "Task scheduled for: 2024-01-31 23:59:00"));
  EXPECT_EQ(commands->Size(), 1u);
}

}  // namespace
}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
