#ifndef KXTEST_DIRSYNCJOBFIXTURE_H
#define KXTEST_DIRSYNCJOBFIXTURE_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "DirsyncTestLog.h"
#include "DirsyncUidConfig.h"
#include "EventLogCapture.h"
#include "KxDASConfig.h"
#include "KxDASDSBackup.h"
#include "KxDASDSStorage.h"
#include "KxDASIniParams.h"
#include "KxDASScheduler.h"
#include "KxInetAddress.h"
#include "LogCapture.h"
#include "ResetPlatform.h"
#include "ScopedResolver.h"
#include "TempCwd.h"

namespace kxtest {

// One configured directory server of das.json: host, port, bind DN and
// password, and its forest contexts as JSON objects.
struct JobServer {
  std::string host;
  unsigned short port = 389;
  std::string user;
  std::string password;
  std::vector<std::string> contexts;
};

// A working directory with a UID-mode configuration of the given servers,
// the snapshot backup initialised and a scheduler on it (not started: the
// tests run jobs on their own thread). Captures "DAS" and the event log.
class DirsyncJobFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver.Add(KxInetAddress::GetHostname(), {"127.0.0.1"});
    WriteIni("kestrion.ini", {{"PolicyServer", {{"LocalServerIP", "10.0.0.5"}}}});
  }
  void TearDown() override {
    if (scheduler && scheduler->IsRunning()) scheduler->Stop();  // after a failed assertion
    scheduler.reset();
    ResetPlatform();
  }

  void Configure(const std::vector<JobServer>& servers, const IniEntries& das = {},
                 const IniEntries& ldap = {{"Type", "1"}}, const IniEntries& uid = {}) {
    IniEntries entries = das;
    entries.insert(entries.end(), {{"SnapshotDir", "./snapshots/"}, {"DiffDir", "./diffs/"}});
    WriteUidConfig(entries, uid, ldap, params, config);
    std::string forests;
    for (const JobServer& s : servers) {
      std::string contexts;
      for (const std::string& c : s.contexts) contexts += (contexts.empty() ? "" : ",") + c;
      forests += (forests.empty() ? "" : ",") + std::string(R"({"server_name": ")") + s.host +
                 R"(", "server_port": )" + std::to_string(s.port) + R"(, "admin_user": ")" + s.user +
                 R"(", "admin_password": ")" + s.password + R"(", "forest_context": [)" + contexts + "]}";
    }
    WriteFile("das.json", R"({"ldap_forest": [)" + forests + "]}");
    params->ReadFileFromDisk("das.ini");
    config.UpdateConfiguration(false);
    KxDASDSBackup::DestroyInstance();
    ASSERT_TRUE(KxDASDSBackup::Initialize(*params));
    scheduler = std::make_unique<KxDASScheduler>(config, *params);
  }

  // A context object of das.json.
  // `level` is the context's ID; an exclude context names its include
  // context's.
  static std::string Context(const std::string& dn, int level = 1, int exclude = 0, int includeGroupUsers = 1) {
    return R"({"ContextName": ")" + dn + R"(", "ForestIncludeGroupUsers": )" + std::to_string(includeGroupUsers) +
           R"(, "ForestExclude": )" + std::to_string(exclude) + R"(, "ForestLevel": )" + std::to_string(level) + "}";
  }

  int Count(const std::string& text) const { return CountLines(capture, text); }
  // The regular files of a folder (empty when it does not exist).
  static std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (dirent* e = ::readdir(dir))
        if (e->d_type == DT_REG) names.push_back(e->d_name);
      ::closedir(dir);
    }
    return names;
  }
  static bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  }
  // The snapshot file of a server ("_grp" for its groups).
  static std::string SnapshotFile(const std::string& host, const std::string& suffix = "") {
    std::string base;
    KxDASDSStorage::CreateStorageBaseName(host, suffix, base);
    return "snapshots/" + base + ".dat";
  }
  // Ids of the events written, in order.
  std::vector<KxErrorCode> EventIds() const {
    std::vector<KxErrorCode> ids;
    for (const KxEventRecord& e : events.Events()) ids.push_back(e.messageId);
    return ids;
  }

  struct Reset {
    Reset() { ResetPlatform(); }
  } reset;
  kxnettest::ScopedResolver resolver;
  TempCwd cwd;
  LogCapture capture{"DAS", kstr::diag::LV_DEBUG};
  EventLogCapture events;
  std::unique_ptr<KxDASIniParams> params;
  KxDASConfig config{true};
  std::unique_ptr<KxDASScheduler> scheduler;
};

}  // namespace kxtest

#endif
