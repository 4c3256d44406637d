/*
 * Prepares and runs a service on the local machine and holds the clients that talk to it. The
 * constructor starts two fake log servers, writes their ports and the other settings into the run
 * directory, builds the database and the policy store with outside tools, and spawns the service
 * if asked. Started waits for a line in the service's log and then lets Answering send probe
 * lookups until one gets the expected result; Stop signals the child and waits for it. The clients
 * keep one connected socket each and return an empty string on failure.
 */
#include "RoadService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <json/json.h>

#include "Subprocess.h"
#include "TempCwd.h"
#include "WaitFor.h"

namespace kxroad {

// Returns a connected descriptor that the caller must close, or -1. On a datagram socket connect
// merely fixes the peer, so success there does not show that anyone listens.
int ConnectLoopback(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace RoadServiceFile {

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until `fd` is readable; false after `ms`. Polling, the thread never
// sleeps on the socket (a zero time-out registers no waiter), so a reply
// wakes no thread; it yields the CPU between looks.
bool Readable(int fd, int ms, bool polling = false) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  if (polling) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (unsigned looks = 1;; ++looks) {
      if ((rc = ::poll(&p, 1, 0)) != 0 && !(rc < 0 && errno == EINTR)) return rc > 0;
      // The clock is read once in 64 looks, so the deadline may be passed by that many looks.
      if (looks % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
      ::sched_yield();
    }
  }
  while ((rc = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

// Reads one whole reply (its length word) from a stream socket.
std::string ReadReply(int fd, int ms, bool polling = false) {
  std::string in;
  char buffer[4096];
  while (true) {
    if (in.size() >= 2) {
      // High byte first, and the length counts these two bytes: 0x01 0x2C means 300 bytes in all.
      // A length under 12 is not accepted, so such a reply ends in the time-out or a closed
      // connection.
      const std::size_t length = (static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]);
      if (length >= 12 && in.size() >= length) return in.substr(0, length);
    }
    // `ms` limits the wait for each piece, not for the whole reply.
    if (!Readable(fd, ms, polling)) return "";
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    in.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads 16 bits, high byte first: 0x04 0x02 gives 1026. Both bytes must lie inside `body`;
// ParseLookupReply checks the size before it calls.
std::uint16_t Word(const std::string& body, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(body[at]) << 8) | static_cast<unsigned char>(body[at + 1]));
}

// The host of "scheme://host/path".
std::string HostOf(const std::string& url) {
  // Without "://" the text is taken from its start. A port, as in "ok.example:81", stays with the
  // host.
  const std::size_t start = url.find("://");
  const std::string rest = start == std::string::npos ? url : url.substr(start + 3);
  return rest.substr(0, rest.find('/'));
}

}  // namespace RoadServiceFile

using namespace RoadServiceFile;

namespace {
// Further server settings for measurements (say "MinDALTConnections=2"),
// one per line, from KX_ROAD_INI.
std::string ExtraSettings() {
  const char* extra = std::getenv("KX_ROAD_INI");
  return extra ? std::string(extra) + "\n" : std::string();
}
}  // namespace

RoadService::RoadService(const Paths& paths, const std::string& dir, bool spawn, const std::string& settings)
    : m_dir(dir) {
  namespace fs = std::filesystem;
  m_logServer = std::make_unique<kxtest::FakeLogServer>();
  m_usageMonitor = std::make_unique<kxtest::FakeLogServer>();

  const std::string run = dir + "/run";
  fs::create_directories(run);
  // The engine reads "../BlockPages" from the working directory.
  fs::remove_all(dir + "/BlockPages");
  // fs::copy with these options fails on a file that exists already, hence the removal before it
  // when a directory is used again.
  fs::copy(paths.runData + "/BlockPages", dir + "/BlockPages", fs::copy_options::recursive);
  // The caller's settings get a closing newline when they lack one, so the lines from KX_ROAD_INI
  // do not run on from them.
  kxtest::WriteFile(run + "/qrmserver.ini", "[KestrionServer]\nKestrionServerPort=" + std::to_string(DaltPort()) +
                                                "\nBlockMsgServerPort=" + std::to_string(BlockPagePort()) +
                                                "\nBlockPageServerName=127.0.0.1\nServerManagerTimerInterval=30\n" + settings +
                                                (settings.empty() || settings.back() == '\n' ? "" : "\n") +
                                                ExtraSettings());
  kxtest::WriteFile(run + "/kestrion.ini", "[UID]\nQRMServer=5d0c1f6e-2b47-4a8e-9c1d-7e3f0a2b4c61\n");

  Json::Value sim;
  std::istringstream simText(FileText(paths.runData + "/policyserver.json"));
  Json::CharReaderBuilder reader;
  std::string errors;
  if (!Json::parseFromStream(reader, simText, &sim, &errors)) throw std::runtime_error("policyserver.json: " + errors);
  sim["logging"]["server"] = "127.0.0.1";
  sim["logging"]["port"] = m_logServer->port();
  sim["mux"]["ipAddress"] = "127.0.0.1";
  sim["mux"]["port"] = m_logServer->port();
  sim["usageMonitor"]["ip"] = "127.0.0.1";
  sim["usageMonitor"]["port"] = m_usageMonitor->port();
  kxtest::WriteFile(run + "/policyserver.json", Json::writeString(Json::StreamWriterBuilder(), sim));

  if (kxtest::RunProgram({paths.masterdbgen, "--encrypt", "--json", paths.runData + "/masterdb.json", "-o",
                          run + "/Kestrion"},
                         dir + "/tools.log") != 0 ||
      kxtest::RunProgram({paths.pbseed, run + "/policy.db", paths.runData + "/policy-seed.json"}, dir + "/tools.log") !=
          0) {
    throw std::runtime_error("masterdbgen or pbseed failed: " + FileText(dir + "/tools.log"));
  }

  if (!spawn) return;
  // The child takes the environment as it is at the spawn.
  SetEnvironment(true);
  m_pid = kxtest::StartProgram({paths.svcHost, paths.sieve, run}, dir + "/service.log");
  SetEnvironment(false);
}

// Changes the environment of the whole process, so no other thread should read or change it
// meanwhile. Clearing removes the variables and does not bring back earlier values.
void RoadService::SetEnvironment(bool set) const {
  if (set) {
    ::setenv("KX_POLICY_STORE", (RunDir() + "/policy.db").c_str(), 1);
    ::setenv("KX_BROVLE_SIM", (RunDir() + "/policyserver.json").c_str(), 1);
    ::setenv("KX_LOG_LEVEL", "20000", 1);
  } else {
    ::unsetenv("KX_POLICY_STORE");
    ::unsetenv("KX_BROVLE_SIM");
    ::unsetenv("KX_LOG_LEVEL");
  }
}

RoadService::~RoadService() {
  if (m_pid > 0) Stop(SIGKILL);
}

std::string RoadService::Log() const { return FileText(m_dir + "/service.log"); }

bool RoadService::Started(int ms) {
  if (m_pid <= 0) return false;
  const auto start = std::chrono::steady_clock::now();
  if (!kxtest::WaitFor([&] { return Log().find("running; stop with") != std::string::npos; }, ms)) return false;
  // Both stages share `ms`: of 5,000, a log line found after 1,200 leaves 3,800 for the probes.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return Answering(ms - static_cast<int>(spent.count()));
}

bool RoadService::Answering(int ms) const {
  // The policy and the database load after the start. Type 162 is never
  // logged, so the probes leave no records; category 112 shows the demo
  // database is loaded.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Probes at least once, even when Started has no time left. One probe may itself wait 2,000 ms
  // for its reply, so the call can outlast `ms`.
  do {
    std::string bytes = HttpLookup163("http://ok.example/", "127.0.0.1", 1).Bytes();
    bytes[5] = static_cast<char>(162);
    const LookupReply reply = ParseLookupReply(SendTcp(DaltPort(), bytes, 2000));
    if (reply.ok && reply.disposition == 1026 && reply.category == 112) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

int RoadService::Stop(int signal) {
  if (m_pid <= 0) return -1;
  ::kill(m_pid, signal);
  const int code = kxtest::WaitProgram(m_pid);
  // Forgetting the pid keeps a second Stop, or the destructor, from signalling a number the system
  // may have given to another process.
  m_pid = -1;
  return code;
}

daltwire::Message HttpLookup163(const std::string& url, const std::string& source, std::uint32_t id,
                                const std::string& user) {
  const std::string host = HostOf(url);
  daltwire::Message m(163, 0x0401, id);
  m.U32(0).Ipv4(source).Ipv4("127.0.0.2").U32(0);
  m.Text("GET").Text("HTTP/1.1").Text(url).Text(user).Text("Host: " + host + "\r\n");
  return m;
}

// Carries the same lookup as HttpLookup163 in the layout of type 169: two more 16-bit fields in
// front, 80 after the URL whatever port the URL names, and a category count at the end.
daltwire::Message HttpLookup169(const std::string& url, const std::string& source, std::uint32_t id,
                                const std::string& user) {
  const std::string host = HostOf(url);
  daltwire::Message m(169, 0x0401, id);
  m.U16(0).I16(0).Ipv4(source).Ipv4("127.0.0.2").U32(0);
  m.Text("GET").Text("HTTP/1.1").Text(url).U16(80).Text(user).Text("Host: " + host + "\r\n");
  m.U16(0);  // no categories of the partner's own
  return m;
}

// `ok` is set last, so a reply that is too short returns without it, though the fields read up to
// then stay filled.
LookupReply ParseLookupReply(const std::string& bytes) {
  LookupReply out;
  daltwire::Reply reply;
  if (!daltwire::ParseReply(bytes, reply)) return out;
  out.command = reply.command;
  const std::string& b = reply.body;
  if (b.size() < 24) return out;
  out.lookupCode = Word(b, 0);
  out.lookupResult = Word(b, 2);
  out.loggingCode = Word(b, 4);
  out.disposition = Word(b, 18);
  out.category = Word(b, 20);
  // The message follows a fixed part of 24 bytes: a length of 5 needs a body of at least 29.
  const std::size_t length = Word(b, 22);
  if (b.size() < 24 + length) return out;
  out.message = b.substr(24, length);
  out.ok = true;
  return out;
}

std::string SendTcp(std::uint16_t port, const std::string& message, int ms) {
  TcpClient client(port);
  return client.Exchange(message, ms);
}

std::string SendUdp(std::uint16_t port, const std::string& message, int ms) {
  UdpClient client(port);
  return client.Exchange(message, ms);
}

UdpClient::UdpClient(std::uint16_t port, bool polling)
    : m_fd(ConnectLoopback(SOCK_DGRAM, port)), m_polling(polling) {}

UdpClient::~UdpClient() {
  if (m_fd >= 0) ::close(m_fd);
}

// Keep to one exchange at a time: a reply that comes after its time-out would be read as the
// answer to the next message.
std::string UdpClient::Exchange(const std::string& message, int ms) {
  if (m_fd < 0 || ::send(m_fd, message.data(), message.size(), 0) != static_cast<ssize_t>(message.size()) ||
      !Readable(m_fd, ms, m_polling)) {
    return "";
  }
  // Larger than any UDP payload over IPv4, so one recv takes the whole datagram.
  char buffer[65536];
  const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

TcpClient::TcpClient(std::uint16_t port, bool polling)
    : m_fd(ConnectLoopback(SOCK_STREAM, port)), m_polling(polling) {}

TcpClient::~TcpClient() {
  if (m_fd >= 0) ::close(m_fd);
}

std::string TcpClient::Exchange(const std::string& message, int ms) {
  if (m_fd < 0) return "";
  std::size_t sent = 0;
  // A stream socket may take part of the message, so the loop sends the rest. MSG_NOSIGNAL turns a
  // broken connection into an error return instead of SIGPIPE.
  while (sent < message.size()) {
    const ssize_t n = ::send(m_fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return "";
    sent += static_cast<std::size_t>(n);
  }
  return ReadReply(m_fd, ms, m_polling);
}

}  // namespace kxroad
