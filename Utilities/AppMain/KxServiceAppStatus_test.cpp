/*
 * Checks the status object and its heartbeat reporter against real files, locks and sockets. Cases
 * run in a temporary working directory, because the settings file and the status folder are found
 * by relative paths. Time comes from a fake clock where a result depends on it, so ages and
 * intervals are exact to the second while the reporter thread itself sleeps in real time. The
 * check table takes one object through the states of a service; the reporter tests watch the file
 * that the thread rewrites.
 */
#include "KxServiceAppStatus.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "DidFileExist.h"
#include "FakeClock.h"
#include "KxServiceInternalStatusReporter.h"
#include "KxTimePeriod.h"
#include "LockHolder.h"
#include "TempCwd.h"
#include "WaitFor.h"

// The status object reads the running program's version through these.
extern "C" const char* _GetVersion() { return "8.5.3"; }
// C linkage keeps both names unmangled, so a lookup by plain name in the running program finds
// them.
extern "C" const char* _GetBuild() { return "13"; }

namespace {

using kxappmain_test::LockHolder;

// The base destructor is protected, so a local status object needs a derived class. The service
// name differs from the program's file name on purpose: the tests can then tell which of the two a
// path or message uses.
class Status : public KxServiceAppStatus {
 public:
  Status() : KxServiceAppStatus("Arbiter") {}
};

// A TCP port bound on every local address without listening: connections
// to it are refused while this lives.
class ClosedPort {
 public:
  ClosedPort() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroed, the address means every local interface and port 0, which lets the kernel choose a
    // free port; getsockname then reads back the one chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      m_port = ntohs(a.sin_port);
    }
    // Port 0 remains when socket, bind or getsockname failed, so a broken setup shows here and not
    // as an odd check result.
    EXPECT_NE(0, m_port);
  }
  ~ClosedPort() { ::close(m_fd); }
  // A copy would close the same descriptor twice and free the port while the other object still
  // counts on it.
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t Port() const { return m_port; }

 private:
  int m_fd;
  std::uint16_t m_port = 0;
};

// A missing file reads as an empty string, so callers see absence as a failed comparison or parse.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Json::Value ParseText(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  std::string errors;
  // The expectation is not fatal: after a parse error the caller goes on with whatever value was
  // left.
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << text;
  return value;
}

TEST(KxServiceAppStatusTest, FileNamesFollowTheProgramName) {
  Status s;
  EXPECT_EQ("kxappmain_test", KxServiceAppStatus::GetImageName());
  EXPECT_EQ("Arbiter", s.GetServiceName());
  EXPECT_EQ("./status/kxappmain_test_errorstatus.json", s.GetStatusFileName());
  EXPECT_EQ("./status/kxappmain_test_status.json", s.GetInternalStatusFileName());
  EXPECT_EQ("8.5.3.13", KxServiceAppStatus::GetVersionString());
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  // The mask drops the file type bits. A failed stat gives 0, which matches none of the modes
  // expected here.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The pid folder: "kestrion.ini" [Status] PidFilePath, else KX_PID_DIR, else
// the machine-wide default (which no test writes).
TEST(KxServiceAppStatusTest, PortHookWithoutPortsSaysSoOnALineOfItsOwn) {
  Status s;
  s.SetPorts(KxServiceAppStatus::Ports_t{1});
  testing::internal::CaptureStdout();
  s.SetPorts();
  EXPECT_EQ("KxServiceAppStatus::SetPorts() not implemented by Arbiter, won't check open ports\n",
            testing::internal::GetCapturedStdout());
  // The hook only prints its message; the port recorded before the call must still be there.
  EXPECT_EQ(KxServiceAppStatus::Ports_t{1}, s.GetPorts());
}

TEST(KxServiceAppStatusTest, PidFolderIsASetting) {
  kxtest::TempCwd dir;
  const std::string saved = std::getenv("KX_PID_DIR") ? std::getenv("KX_PID_DIR") : "";
  // One object serves all three settings below, which shows that the folder is looked up at each
  // call and not fixed at construction.
  Status s;
  ::unsetenv("KX_PID_DIR");
  EXPECT_EQ("/var/run/valdermoor/kxappmain_test.pid", s.GetLockFileName());
  ::setenv("KX_PID_DIR", (dir.path() + "/env").c_str(), 1);
  EXPECT_EQ(dir.path() + "/env/kxappmain_test.pid", s.GetLockFileName());
  // KX_PID_DIR is still set here, so this proves that the settings file wins over the environment.
  kxtest::WriteFile("kestrion.ini", "[Status]\nPidFilePath=" + dir.path() + "/ini\n");
  EXPECT_EQ(dir.path() + "/ini/kxappmain_test.pid", s.GetLockFileName());
  // The folder is made at start; a second holder is refused with the holder named.
  s.InitPidFile();
  EXPECT_EQ(0755u, ModeOf(dir.path() + "/ini"));
  LockHolder other(dir.path() + "/ini/kxappmain_test.pid");
  EXPECT_FALSE(other.Held());
  if (saved.empty()) {
    ::unsetenv("KX_PID_DIR");
  } else {
    ::setenv("KX_PID_DIR", saved.c_str(), 1);
  }
}

TEST(KxServiceAppStatusTest, CheckTable) {
  kxtest::TempCwd dir;
  ASSERT_EQ(0, ::mkdir("status", 0755));
  Status s;
  // The base time is a round number that fits an unsigned 32-bit value, as the raw time members
  // are read with asUInt.
  const long t = 1800000000;
  kxtest::FakeClock clock(t);
  std::string json;

  EXPECT_EQ(1, s.GetServiceStatus(json));  // nobody holds the pid file
  Json::Value doc = ParseText(json);
  EXPECT_EQ(6u, doc.size());
  EXPECT_EQ("kxappmain_test", doc["Name"].asString());
  EXPECT_EQ("8.5.3.13", doc["Version"].asString());
  EXPECT_EQ(static_cast<unsigned>(t), doc["Last Update Time Raw"].asUInt());
  EXPECT_EQ(1u, doc["Exit code"].asUInt());
  EXPECT_EQ("Service is not running", doc["Error"].asString());

  // Holding the pid file is enough to pass for a running service, so from here on the result
  // depends on the status file and the ports.
  LockHolder holder(s.GetLockFileName());
  ASSERT_TRUE(holder.Held());
  const std::string status = s.GetInternalStatusFileName();
  EXPECT_EQ(2, s.GetServiceStatus(json));  // no internal status file yet
  EXPECT_EQ("Service is not responding", ParseText(json)["Error"].asString());

  // The limit is inclusive: with a period of 60, a distance of 60 seconds is running and 61 is not
  // responding. Text that does not parse counts as not responding (2), while valid JSON of the
  // wrong shape, a string period or a negative one is a failed check (3). A missing period still
  // passes when the distance is 0.
  struct Case {
    const char* file;
    long now;
    int code;
    const char* error;
  } cases[] = {
      {"{\"Update Period\": 60, \"Last Update Time Raw\": 1800000000}", t + 60, 0, "Service is running"},
      {"{\"Update Period\": 60, \"Last Update Time Raw\": 1800000000}", t + 61, 2, "Service is not responding"},
      // The clock set back: the distance counts.
      {"{\"Update Period\": 60, \"Last Update Time Raw\": 1800000000}", t - 60, 0, "Service is running"},
      {"{\"Update Period\": 60, \"Last Update Time Raw\": 1800000000}", t - 61, 2, "Service is not responding"},
      {"{\"Update Period\": 60 /* kept */, \"Last Update Time Raw\": 1800000000}", t, 0, "Service is running"},
      {"{\"Last Update Time Raw\": 1800000000}", t, 0, "Service is running"},
      {"{\"Update Period\": 60, \"Last", t, 2, "Service is not responding"},
      {"[60, 1800000000]", t, 3, "Failed to check status"},
      {"{\"Update Period\": \"60\", \"Last Update Time Raw\": 1800000000}", t, 3, "Failed to check status"},
      {"{\"Update Period\": -1, \"Last Update Time Raw\": 1800000000}", t, 3, "Failed to check status"},
  };
  for (const Case& c : cases) {
    kxtest::WriteFile(status, c.file);
    clock.Set(c.now);
    EXPECT_EQ(c.code, s.GetServiceStatus(json)) << c.file << " at " << c.now - t;
    doc = ParseText(json);
    EXPECT_EQ(static_cast<unsigned>(c.code), doc["Exit code"].asUInt()) << c.file;
    EXPECT_EQ(c.error, doc["Error"].asString()) << c.file;
  }

  // The last table row left a file that fails the check. A fresh document and the clock back at
  // its time leave the ports as the only reason for code 2.
  kxtest::WriteFile(status, "{\"Update Period\": 60, \"Last Update Time Raw\": 1800000000}");
  clock.Set(t);
  // Ports bound here and not listening refuse every connection, whatever
  // else runs on the machine (a fixed port may be a running broker's).
  const ClosedPort first, second;
  s.SetPorts(KxServiceAppStatus::Ports_t{first.Port(), second.Port()});
  EXPECT_EQ(2, s.GetServiceStatus(json));
  // Each refused port is followed by a comma and a blank, the last one included.
  EXPECT_EQ("Cannot connect to ports: " + std::to_string(first.Port()) + ", " + std::to_string(second.Port()) + ", ",
            ParseText(json)["Error"].asString());
  holder.Release();
  // The status file is still fresh and the ports still closed, yet the answer is 1: the pid file
  // decides before either is looked at.
  EXPECT_EQ(1, s.GetServiceStatus(json));  // the file of the ended holder is not consulted
}

TEST(KxServiceAppStatusTest, StatusFileTakesOnlyValidJson) {
  kxtest::TempCwd dir;
  Status s;
  std::string json;
  s.UpdateJson(json, KxServiceAppStatus::RUNNING, "Service is running");
  s.UpdateStatusFile(json);  // no "./status/": nothing written, nothing thrown
  EXPECT_FALSE(kstr::DidFileExist(s.GetStatusFileName()));
  ASSERT_EQ(0, ::mkdir("status", 0755));
  s.UpdateStatusFile(json);
  EXPECT_EQ(json, ReadAll(s.GetStatusFileName()));
  // A truncated document is refused before the file is touched, so the earlier content survives
  // whole.
  s.UpdateStatusFile("{\"Name\": ");
  EXPECT_EQ(json, ReadAll(s.GetStatusFileName()));
  // The styled form: three blanks, " : ", keys in order, one final line end.
  EXPECT_EQ(0u, json.find("{\n   \"Error\" : \"Service is running\",\n   \"Exit code\" : 0,\n"));
  EXPECT_EQ('\n', json.back());
}

class ReporterTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the folder is made inside the temporary
  // directory.
  ReporterTest() : m_clock(1800000000) { EXPECT_EQ(0, ::mkdir("status", 0755)); }

  // The file's document once it holds "Last Update Time Raw" = `raw`.
  Json::Value WaitForWrite(const std::string& path, unsigned raw) {
    Json::Value doc;
    EXPECT_TRUE(kxtest::WaitFor([&] {
      const std::string text = ReadAll(path);
      std::istringstream in(text);
      std::string errors;
      // Cleared on each try, so a failed attempt cannot leave the document of an earlier one.
      doc = Json::Value();
      // The object test must come before the member access: the file may hold an array at first,
      // and JsonCpp throws when an array is indexed by name.
      return Json::parseFromStream(Json::CharReaderBuilder(), in, &doc, &errors) && doc.isObject() &&
             doc["Last Update Time Raw"].asUInt() == raw;
    })) << ReadAll(path);
    return doc;
  }

  kxtest::TempCwd m_dir;
  kxtest::FakeClock m_clock;
};

TEST_F(ReporterTest, WritesOneIntervalAfterTheStartAndKeepsOtherMembers) {
  const std::string path = "status/x_status.json";
  kxtest::WriteFile(path, "[1, 2]");  // valid JSON, not an object
  // The clock stands still, so the real 300 ms below cover several polls of the thread without a
  // write falling due.
  auto reporter = std::make_unique<KxServiceInternalStatusReporter>("x", path, 1);
  ::usleep(300000);
  EXPECT_EQ("[1, 2]", ReadAll(path));  // not yet due
  m_clock.Advance(KxTimePeriod(0, 0, 0, 1));
  Json::Value first = WaitForWrite(path, 1800000001);
  // Seven members mean that the array was dropped and a new object started.
  EXPECT_EQ(7u, first.size());
  EXPECT_EQ("x", first["Name"].asString());
  EXPECT_EQ("8.5.3.13", first["Version"].asString());
  EXPECT_EQ(1u, first["Update Period"].asUInt());
  first["Exit code"] = 0;
  // Writing here does not race with the thread: the next write is not due until the clock
  // advances.
  kxtest::WriteFile(path, Json::writeString(Json::StreamWriterBuilder(), first));
  m_clock.Advance(KxTimePeriod(0, 0, 0, 1));
  const Json::Value second = WaitForWrite(path, 1800000002);
  // Compared with the first document and not with a fixed number, since an earlier test in the
  // same process may already have set the start time.
  EXPECT_EQ(first["Start Time Raw"], second["Start Time Raw"]);
  EXPECT_EQ(first["Start Time"], second["Start Time"]);
  EXPECT_EQ(0, second["Exit code"].asInt());
  reporter->Stop();
  reporter->Stop();  // harmless
  reporter.reset();

  // A later reporter of the process keeps the first write's start time.
  m_clock.Advance(KxTimePeriod(0, 0, 0, 50));
  // With interval 0 the write comes without moving the clock: 1800000002 plus the 50 seconds above
  // gives 1800000052.
  auto next = std::make_unique<KxServiceInternalStatusReporter>("x", "status/y_status.json", 0);
  const Json::Value other = WaitForWrite("status/y_status.json", 1800000052);
  EXPECT_EQ(first["Start Time Raw"], other["Start Time Raw"]);
  EXPECT_EQ(0u, other["Update Period"].asUInt());
  next->Stop();
}

// A status check reads the file while the service rewrites it: it must find
// the last whole document every time, never an empty or partial one (that
// reads as "not responding").
TEST_F(ReporterTest, AReaderNeverSeesAPartialDocument) {
  const std::string path = "status/x_status.json";
  auto reporter = std::make_unique<KxServiceInternalStatusReporter>("x", path, 0);  // a write every pass
  WaitForWrite(path, 1800000000);
  unsigned raw = 1800000000, reads = 0;
  // The deadline uses real time, because the fake clock moves only when a new document is seen and
  // could not end a stuck loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (raw < 1800000015 && std::chrono::steady_clock::now() < deadline) {
    const std::string text = ReadAll(path);
    std::istringstream in(text);
    std::string errors;
    Json::Value doc;
    ++reads;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &doc, &errors) && doc.isObject() &&
                doc.size() == 7u)
        << "read " << reads << ": \"" << text << "\"";
    // The clock steps only after the current second was read, so the loop spans at least 15
    // further rewrites, up to 1800000015.
    if (doc["Last Update Time Raw"].asUInt() == raw) {
      m_clock.Advance(KxTimePeriod(0, 0, 0, 1));  // so that the next write shows
      ++raw;
    }
  }
  EXPECT_EQ(1800000015u, raw);
  reporter->Stop();
}

TEST(KxServiceAppStatusTest, InitHoldsThePidFileAndStartsTheReporter) {
  kxtest::TempCwd dir;
  // Frequency 0 brings the first write after about 100 ms, so no clock needs to be moved.
  kxtest::WriteFile("kestrion.ini", "[Status]\nReportFrequency=0\n");
  // Under this mask a 0755 folder would come out as 0700 and a 0644 file as 0600, so the modes
  // below hold only if Init sets its own mask.
  const mode_t old = ::umask(077);
  std::string lockName;
  {
    Status s;
    lockName = s.GetLockFileName();
    ASSERT_TRUE(s.Init());
    struct stat st;
    ASSERT_EQ(0, ::stat("status", &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat(lockName.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(::getpid(), kxappmain_test::QueryFromChild(lockName));
    EXPECT_TRUE(kxtest::WaitFor([&] { return kstr::DidFileExist(s.GetInternalStatusFileName()); }));
    // A second serving process under the same name cannot take it.
    LockHolder second(lockName);
    EXPECT_FALSE(second.Held());
  }
  // umask returns the mask it replaces: this checks the 022 that Init left behind and restores the
  // old one in the same call.
  EXPECT_EQ(022u, ::umask(old));
  // Leaving the scope destroyed the object, whose destructor releases and deletes the pid file.
  EXPECT_FALSE(kstr::DidFileExist(lockName));
}

}  // namespace
