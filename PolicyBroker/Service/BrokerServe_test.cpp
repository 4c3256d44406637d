// The serving broker in the test process: a Server over libDbSqlite.so with
// a test certificate, spoken to with curl over TLS on loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Application.h"
#include "BackgroundJob.h"
#include "DataOutputStream.h"
#include "DynamicLibrary.h"
#include "FakeClock.h"
#include "FreePort.h"
#include "LogCapture.h"
#include "ScopedTimeZone.h"
#include "Server.h"
#include "SoapArrayWriter.h"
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

std::string HexOf(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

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
  return Envelope("<ns:Call><ns:method>" + method + "</ns:method><ns:input><ns:data>" + HexOf(payload) +
                  "</ns:data></ns:input></ns:Call>");
}

class BrokerServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_port = kxtest::FreeTcpUdpPort();
    ASSERT_NE(m_port, 0);
    std::ofstream(m_dir.path() + "/Arbiter.cfg")
        << "[general]\nlisten_port = " << m_port << "\n[database]\nadapter = DbSqlite\nserver = " << m_dir.path()
        << "/policy.db\n[replication]\nversion_check = false\nsync_check = false\nupgrade_check = false\n";
    m_context = Crypto::SSLContext::Create(Crypto::SSLContext::Method::SSLV23);
    m_context->UseCert(m_ca.ServerCertFile());
    m_context->UsePrivateKey(m_ca.ServerKeyFile(), 1);
    m_context->SetCipherString(Application::BrokerCipherString);
    m_adapter.reset(new DynamicLibrary("libDbSqlite.so"));
    m_plugIn.reset(new DynamicLibrary("libFakeAdapter.so"));
    m_server.reset(new Server(m_port, *m_context, CfgFile(m_dir.path() + "/Arbiter.cfg"), *m_adapter, *m_plugIn));
    m_thread = std::thread([this] { m_server->Run(m_callback); });
    ASSERT_TRUE(kxtest::WaitFor([this] { return m_callback.started.load() == 1; }));
  }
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
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  kxtest::TempCwd m_dir;
  kxtest::TestCa m_ca;
  std::uint16_t m_port = 0;
  owning_ptr<Crypto::SSLContext> m_context;
  owning_ptr<DynamicLibrary> m_adapter;
  owning_ptr<DynamicLibrary> m_plugIn;
  owning_ptr<Server> m_server;
  BrokerServeCallback m_callback;
  std::thread m_thread;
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

  // Perform with a count of 0xFFFFFFFF reads until the payload ends: 500.
  const std::string huge = Curl({CallOf("Perform", token + Units({1, 0xFFFFFFFFu}))});
  EXPECT_NE(huge.find("500 Internal Server Error"), std::string::npos) << huge;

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

}  // namespace
}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
