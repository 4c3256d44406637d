// DirHost end to end: the real program in UID mode against slapd (LDAPS
// with a test CA) and the fake synchronisation service (HTTPS through a TLS
// relay with the same CA's server certificate).

#include <dirent.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CurlRequest.h"
#include "DirectoryFixture.h"
#include "FakeSyncService.h"
#include "KxBase64Decoder.h"
#include "PortReservation.h"
#include "ResetPlatform.h"
#include "SlapdServer.h"
#include "Subprocess.h"
#include "TempCwd.h"
#include "TlsRelay.h"
#include "WaitFor.h"

namespace {

const std::string kProgramSales = "ou=Sales,dc=corp,dc=example";
const std::string kProgramEngineering = "ou=Engineering,dc=corp,dc=example";

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Md5Base64(const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(body.data(), body.size(), digest, &length, EVP_md5(), nullptr);
  return KxBase64Decoder::encode(std::string(reinterpret_cast<char*>(digest), length), false);
}

// Regular files below `dir`, as paths relative to it.
void ListFiles(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string path = dir + "/" + name;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListFiles(path, prefix + name + "/", out);
    } else {
      out.push_back(prefix + name);
    }
  }
  closedir(d);
}

// Every file below `dir` with its inode, size, modification time and a
// hash of its content, to tell whether anything wrote, made or deleted one.
std::map<std::string, std::string> TreeStamp(const std::string& dir) {
  std::vector<std::string> files;
  ListFiles(dir, "", files);
  std::map<std::string, std::string> stamps;
  for (const std::string& f : files) {
    struct stat st {};
    const std::string path = dir + "/" + f;
    if (stat(path.c_str(), &st) != 0) continue;
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    stamps[f] = std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) +
                "." + std::to_string(st.st_mtim.tv_nsec) + "/" + std::to_string(std::hash<std::string>()(content));
  }
  return stamps;
}

// The exit code of `child` when it ends within `ms`; else -1, the child
// killed.
int ExitWithin(pid_t child, int ms) {
  int status = 0;
  pid_t waited = 0;
  if (!kxtest::WaitFor([&] { return (waited = waitpid(child, &status, WNOHANG)) != 0; }, ms)) {
    kill(child, SIGKILL);
    kxtest::WaitProgram(child);
    return -1;
  }
  return waited == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<kxtest::FakeSyncService::Request> Uploads(const kxtest::FakeSyncService& fake) {
  std::vector<kxtest::FakeSyncService::Request> uploads;
  for (const auto& r : fake.Requests())
    if (r.method == "POST" || r.method == "PUT") uploads.push_back(r);
  return uploads;
}

class DirHostProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = kxtest::SlapdServer::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(slapd.Start(kxtest::GenerateDirectoryLdif(30, 8, 1))) << slapd.Error();
    // The synchronisation service over HTTPS with the same test CA's server certificate.
    relay = std::make_unique<kxtest::TlsRelay>(fake.Port(), slapd.Ca().ServerCertFile(), slapd.Ca().ServerKeyFile());
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      kxtest::WaitProgram(pid);
    }
    unsetenv("LDAPTLS_CACERT");
    kxtest::ResetPlatform();
  }
  void WriteConfig() {
    const std::string ca = slapd.Ca().CaCertFile();
    kxtest::WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.5"}}}});
    kxtest::WriteIni("das.ini", {{"DAS",
                                  {{"SupportUIDService", "1"},
                                   {"SnapshotDir", "./snapshots/"},
                                   {"DiffDir", "./diffs/"},
                                   {"DirServerRetryCount", "1"},
                                   {"DirServerRetryInterval", "0"},
                                   {"SchedulerPollPeriod", "1"},
                                   {"BackupPollPeriod", "1"},
                                   {"HttpsEnabled", "1"},
                                   {"HttpsVerifyHostName", "1"},
                                   {"HttpsCertFile", ca},
                                   {"SyncServiceAuthName", "dasuser"},
                                   {"SyncServiceAuthPasswd", "daspass"},
                                   {"LightLDAPPort", std::to_string(slapd.TlsPort())},
                                   {"RestListenPort", std::to_string(rest.Port())}}},
                                 {"UIDService",
                                  {{"SyncServiceAddress", "127.0.0.1"},
                                   {"SyncServicePort", std::to_string(relay->Port())}}},
                                 {"LDAP", {{"Type", "2"}, {"EmailAddressAttr", "mail"}, {"UseSSL", "1"}}}});
    auto context = [](const std::string& dn, int level, int exclude) {
      return R"({"ContextName": ")" + dn + R"(", "ForestIncludeGroupUsers": 1, "ForestExclude": )" +
             std::to_string(exclude) + R"(, "ForestLevel": )" + std::to_string(level) + "}";
    };
    kxtest::WriteFile("das.json", std::string(R"({"ldap_forest": [{"server_name": "127.0.0.1", "server_port": )") +
                                      std::to_string(slapd.TlsPort()) + R"(, "admin_user": ")" +
                                      kxtest::kFixtureAdminDn + R"(", "admin_password": ")" +
                                      kxtest::kFixturePassword + R"(", "forest_context": [)" +
                                      context(kProgramSales, 1, 0) + "," + context(kProgramEngineering, 2, 0) + "," +
                                      context("ou=Contractors," + kProgramEngineering, 2, 1) + "]}]}");
    setenv("LDAPTLS_CACERT", ca.c_str(), 1);
  }

  kxtest::TempCwd cwd;
  kxtest::SlapdServer slapd;
  kxtest::FakeSyncService fake;
  std::unique_ptr<kxtest::TlsRelay> relay;
  // The REST trigger's port, held until the test ends: the agent binds
  // beside it (the default may be a running agent's).
  kxtest::PortReservation rest;
  pid_t pid = -1;
};

TEST_F(DirHostProgramTest, UIDModeSynchronisesTheDirectoryAndStopsOnSigterm) {
  WriteConfig();
  fake.AddStatusBody("x status success");
  pid = kxtest::StartProgram({DIRHOST_PROGRAM}, cwd.path() + "/dirhost.log");
  ASSERT_GT(pid, 0);

  // The first check of the configuration monitor runs an update: one POST.
  ASSERT_TRUE(kxtest::WaitFor([&] { return Uploads(fake).size() >= 1; }, 60000));
  const auto first = Uploads(fake);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].method, "POST");
  EXPECT_GT(CountOf(first[0].body, "changetype: add"), 20);
  EXPECT_NE(first[0].body.find("cn=user0," + kProgramSales), std::string::npos);
  EXPECT_NE(first[0].body.find("dn: cn=Group1," + kProgramSales), std::string::npos);  // groups too
  EXPECT_EQ(first[0].headers.at("content-md5"), Md5Base64(first[0].body));
  EXPECT_EQ(first[0].headers.at("authorization"), "Basic " + KxBase64Decoder::encode("dasuser:daspass", false));
  EXPECT_GE(relay->Handshakes(), 1);  // it came over TLS

  // The forest file now holds the protected password, readable by its owner only.
  std::ifstream json("das.json");
  const std::string forest((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
  EXPECT_EQ(forest.find(kxtest::kFixturePassword), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat("das.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The snapshots exist; the backup job confirms and empties the backup.
  std::vector<std::string> files;
  ASSERT_TRUE(kxtest::WaitFor(
      [&] {
        bool asked = false;
        for (const auto& r : fake.Requests()) asked = asked || r.path == "/dasstatus";
        files.clear();
        ListFiles("snapshots", "", files);
        int backedUp = 0;
        for (const std::string& f : files) backedUp += f.rfind("backup/", 0) == 0 && f != "backup/backup.ini";
        return asked && backedUp == 0;
      },
      60000));
  int snapshots = 0;
  for (const std::string& f : files) snapshots += f.size() > 4 && f.compare(f.size() - 4, 4, ".dat") == 0;
  EXPECT_GE(snapshots, 2);  // users and groups of the one server

  // A change in the directory, then the REST trigger: exactly one PUT.
  ASSERT_TRUE(slapd.Modify(
      "dn: cn=user0," + kProgramSales + "\nchangetype: modify\nreplace: mail\nmail: renamed0@corp.example\n\n"
      "dn: cn=user3," + kProgramSales + "\nchangetype: delete\n\n"
      "dn: cn=newcomer," + kProgramSales + "\nchangetype: add\nobjectClass: user\ncn: newcomer\nsn: New\n"
      "sAMAccountName: newcomer\nobjectCategory: person\nobjectGUID:: AAECAwQFBgcICQoLDA0ODw==\n"
      "mail: newcomer@corp.example\n"));
  kxtest::CurlAnswer answer;
  ASSERT_TRUE(kxtest::WaitFor(
      [&] {
        answer = kxtest::Curl(cwd.path(), "http://127.0.0.1:" + std::to_string(rest.Port()) + "/api/das/v1.0/sync", {"-X", "POST"});
        return answer.status == 200;
      },
      30000));
  EXPECT_EQ(answer.body, "Config Updated");
  ASSERT_TRUE(kxtest::WaitFor([&] { return Uploads(fake).size() >= 2; }, 60000));
  EXPECT_FALSE(kxtest::WaitFor([&] { return Uploads(fake).size() > 2; }, 3000));
  const auto second = Uploads(fake);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].method, "PUT");
  const std::string& body = second[1].body;
  EXPECT_EQ(CountOf(body, "changetype: delete"), 1) << body;
  EXPECT_EQ(CountOf(body, "changetype: add"), 1) << body;
  EXPECT_EQ(CountOf(body, "changetype: modify"), 1) << body;
  EXPECT_NE(body.find("newcomer"), std::string::npos);

  // SIGTERM: exit status 0 and no temporary file left behind.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(kxtest::WaitProgram(pid), 0);
  pid = -1;
  files.clear();
  ListFiles("snapshots", "snapshots/", files);
  ListFiles("diffs", "diffs/", files);
  for (const std::string& f : files) {
    EXPECT_EQ(f.find("tmp"), std::string::npos) << f;
    EXPECT_EQ(f.find("XXXXXX"), std::string::npos) << f;
  }
}

// A second agent started by hand in the running one's folder, with another
// pid folder (as without KX_PID_DIR) and the first's lock file as it is or
// deleted (taken for a stale one): refused at once, naming the first,
// before it reads the directory or writes anything (its snapshots, diffs,
// "das.json", its pid folder); the first goes on.
TEST_F(DirHostProgramTest, ASecondAgentInTheSameFolderIsRefusedBeforeItWritesAnything) {
  WriteConfig();
  fake.AddStatusBody("x status success");
  pid = kxtest::StartProgram({DIRHOST_PROGRAM}, cwd.path() + "/dirhost.log");
  ASSERT_GT(pid, 0);
  // The first at rest: its update sent, the backup confirmed and emptied,
  // nothing left for it to post.
  ASSERT_TRUE(kxtest::WaitFor(
      [&] {
        bool asked = false;
        for (const auto& r : fake.Requests()) asked = asked || r.path == "/dasstatus";
        std::vector<std::string> files;
        ListFiles("snapshots", "", files);
        int backedUp = 0;
        for (const std::string& f : files) backedUp += f.rfind("backup/", 0) == 0 && f != "backup/backup.ini";
        std::ifstream ini("snapshots/backup/backup.ini");
        const std::string text((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
        return Uploads(fake).size() == 1 && asked && backedUp == 0 && text.find("PostBackup = \n") != std::string::npos;
      },
      60000))
      << Uploads(fake).size();

  const char* saved = getenv("KX_PID_DIR");
  const std::string savedPids = saved != nullptr ? saved : "";
  const std::string otherPids = cwd.path() + "/other-pid";
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "its lock file deleted" : "its lock file as it is");
    if (deleted) {
      ASSERT_EQ(0, std::remove("DirHost.lock"));
    }
    const auto before = TreeStamp(cwd.path() + "/snapshots");
    const auto diffs = TreeStamp(cwd.path() + "/diffs");
    const auto requests = fake.Requests().size();
    std::ifstream json("das.json");
    const std::string forest((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
    setenv("KX_PID_DIR", otherPids.c_str(), 1);
    const pid_t second = kxtest::StartProgram({DIRHOST_PROGRAM, "-c"}, cwd.path() + "/second.log");
    setenv("KX_PID_DIR", savedPids.c_str(), 1);
    ASSERT_GT(second, 0);
    EXPECT_EQ(ExitWithin(second, 15000), 1);
    std::ifstream in("second.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove("second.log");
    EXPECT_EQ(log, "KestrionDAService does not start: another instance (pid " + std::to_string(pid) + ") holds " +
                       cwd.path() + "/DirHost.lock\n");
    EXPECT_EQ(TreeStamp(cwd.path() + "/snapshots"), before);
    EXPECT_EQ(TreeStamp(cwd.path() + "/diffs"), diffs);
    EXPECT_EQ(fake.Requests().size(), requests);
    std::ifstream after("das.json");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), forest);
    struct stat st {};
    EXPECT_NE(stat(otherPids.c_str(), &st), 0);  // not even its pid folder made
    EXPECT_EQ(stat("DirHost.lock", &st) == 0, !deleted);
  }
  // The first still answers its trigger.
  const auto answer =
      kxtest::Curl(cwd.path(), "http://127.0.0.1:" + std::to_string(rest.Port()) + "/api/das/v1.0/sync", {"-X", "POST"});
  EXPECT_EQ(answer.status, 200) << answer.body;
}

}  // namespace
