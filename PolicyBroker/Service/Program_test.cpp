/*
 * Checks the broker from outside and from inside. Most tests build a ProgramDir, run the real
 * program there and compare its exit code and output with fixed text; one reads the program's
 * dynamic symbol table with nm, and the last calls the linked code for logger names and the
 * version record. The tests share no fixture, so each one prepares what it needs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>

#include "LoggerFactory.h"
#include "MonitorJob.h"
#include "Application.h"
#include "ProgramTestSupport.h"
#include "Version.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {
namespace {

using arbitertest::ProgramDir;
using arbitertest::RunResult;

TEST(ProgramTest, UsageVersionAndSimpleModes) {
  ProgramDir dir;
  RunResult usage = dir.Run("");
  EXPECT_EQ(0, usage.exitCode) << usage.err;
  // Position 0 and not just any match: the usage text has to be the first thing printed.
  EXPECT_EQ(0u, usage.out.find("Allowed options")) << usage.out;
  EXPECT_EQ(std::string::npos, usage.out.find("scm"));

  RunResult version = dir.Run("-v");
  EXPECT_EQ(0, version.exitCode) << version.err;
  EXPECT_EQ("8.5.3.13\n", version.out);

  RunResult upgrade = dir.Run("--upgrade");
  EXPECT_EQ(0, upgrade.exitCode) << upgrade.err;
  EXPECT_EQ("Starting New Diagnostics...\n", upgrade.out);

  RunResult describe = dir.Run("--update-desc");
  EXPECT_EQ(1, describe.exitCode);
  EXPECT_EQ("This functionality is not yet implemented\n", describe.err);

  RunResult twice = dir.Run("-c -c");
  EXPECT_EQ(1, twice.exitCode);
  EXPECT_NE(std::string::npos, twice.err.find("multiple")) << twice.err;
}

TEST(ProgramTest, EveryModeNeedsTheConfigurationAndTheCatalog) {
  // The temporary ProgramDir lives until the end of the full expression, so its files are still
  // there while the program runs.
  RunResult noCfg = ProgramDir("-").Run("-v");
  EXPECT_EQ(1, noCfg.exitCode);
  EXPECT_EQ("", noCfg.out);
  EXPECT_NE("", noCfg.err);
  RunResult noCatalog = ProgramDir("", false).Run("-v");
  EXPECT_EQ(1, noCatalog.exitCode);
  EXPECT_EQ("", noCatalog.out);
  // 70000 is above 65535, the highest TCP port. Without arguments the program would only print its
  // usage, yet the bad value has to stop that too.
  RunResult badCfg = ProgramDir("[general]\nlisten_port = 70000\n").Run("");
  EXPECT_EQ(1, badCfg.exitCode);
  EXPECT_NE(std::string::npos,
            badCfg.err.find("Arbiter.cfg: [general] listen_port = \"70000\" is not a valid value, so the broker does "
                            "not start"))
      << badCfg.err;
  EXPECT_EQ(std::string::npos, badCfg.err.find("boost::")) << badCfg.err;
}

TEST(ProgramTest, ConsoleWithoutTheDatastorePlugInFailsPlainly) {
  // An empty file searched first stands for a missing plug-in: the real
  // one sits beside the built programs.
  ProgramDir dir;
  std::ofstream(dir.path() + "/libDatastorePlugin.so").close();
  // The program started by std::system inherits this variable, and its loader searches the
  // directory before the default places. It is cleared before the checks, so later tests do not
  // inherit it.
  setenv("LD_LIBRARY_PATH", dir.path().c_str(), 1);
  RunResult r = dir.Run("-c");
  unsetenv("LD_LIBRARY_PATH");
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("Starting New Diagnostics...\n", r.out);
  // The default adapter (libDbBridge.so) loads; the plug-in does not. The
  // log goes to standard error too.
  EXPECT_EQ(std::string::npos, r.err.find("dlopen(libDbBridge.so)")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("dlopen(libDatastorePlugin.so)")) << r.err;
  const std::string last = "Server terminated abnormally. See logs for details\n";
  // An ASSERT, because with a shorter text the unsigned difference below would wrap round and
  // substr would throw.
  ASSERT_GE(r.err.size(), last.size());
  EXPECT_EQ(last, r.err.substr(r.err.size() - last.size()));
}

TEST(ProgramTest, ExportsExactlyTheVersionFunctions) {
  // Global symbols only: a build without the sanitizers lists local ones ("t")
  // in the dynamic table too, and those are not exports.
  std::unique_ptr<FILE, decltype(&pclose)> nm(popen("nm -D --defined-only --extern-only " ARBITER_PROGRAM, "r"),
                                              &pclose);
  // popen gives null when it fails, and fgets must not be handed that.
  ASSERT_TRUE(nm);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, nm.get())) {
    std::istringstream in(line);
    std::string address, kind, name;
    // A line of nm holds address, kind and name, and "T" marks a global symbol in the code
    // section. Lines with fewer than three words, or of another kind, are passed over.
    if (in >> address >> kind >> name && kind == "T") names.insert(name);
  }
  EXPECT_EQ((std::set<std::string>{"GetComponentVersion", "_GetBuild", "_GetDescription", "_GetProductName",
                                   "_GetVersion"}),
            names);
}

TEST(ProgramTest, LoggerNamesAndVersionRecord) {
  EXPECT_EQ("kstr.PolicyBroker.Service.Application", Logger::LoggerFactory<Application>::GetLogger().GetName());
  EXPECT_EQ("kstr.PolicyBroker.Service.MonitorJob.ThreadMapHolder",
            Logger::LoggerFactory<MonitorJob::ThreadMapHolder>::GetLogger().GetName());
  const Common::ComponentVersion* v = GetComponentVersion();
  // This compares pointers: both calls must hand out the same record, not two equal ones.
  ASSERT_EQ(v, ::GetComponentVersion());
  EXPECT_EQ(8u, v->Major());
  EXPECT_EQ(5u, v->Minor());
  EXPECT_EQ(3u, v->Build());
  EXPECT_EQ(13u, v->Revision());
  const auto* soap = v->FindSpec("SOAP", Common::ComponentVersion::Exposed);
  const auto* adapter = v->FindSpec("Adapter", Common::ComponentVersion::Required);
  // Stops on a null entry, since the checks below dereference both.
  ASSERT_TRUE(soap && adapter);
  EXPECT_EQ(1, soap->MinCompatible);
  EXPECT_EQ(2, soap->Current);
  EXPECT_EQ(5, adapter->MinCompatible);
  EXPECT_EQ(5, adapter->Current);
  EXPECT_STREQ("Kestrion Arbiter Service", _GetDescription());
  EXPECT_STREQ("Kestrion Policy Broker", _GetProductName());
}

}  // namespace
}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
