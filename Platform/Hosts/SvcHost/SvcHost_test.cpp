// Runs the SvcHost program as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SvcHostRunner.h"
#include "TempCwd.h"

// Passed on to posix_spawn so the host runs with the test's own environment.
extern char** environ;

namespace {

// The exit code also stays -1 when the host could not be started.
struct Result {
  int exit = -1;  // exit code, or -1 when killed by a signal
  std::string out, err;
};

// A file that does not exist reads as empty, which lets WaitForText poll before the host has
// created its output.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts SvcHost with `args` in the current (temporary) directory; its
// output goes to host.out and host.err there. Returns the pid, or -1.
pid_t StartHost(const std::vector<std::string>& args) {
  std::vector<std::string> all{SVCHOST_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of `all`, which must not change or go away before
  // posix_spawn has returned.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The files are opened in the child as descriptors 1 and 2 and emptied first, so each run starts
  // with fresh output.
  posix_spawn_file_actions_addopen(&actions, 1, "host.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "host.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Reaps the child before reading its files, so the output is complete by then.
Result WaitHost(pid_t pid) {
  Result r;
  if (pid < 0) return r;
  int status = 0;
  // A signal caught by the test process can interrupt waitpid; only that case is tried again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit = WEXITSTATUS(status);
  r.out = ReadAll("host.out");
  r.err = ReadAll("host.err");
  return r;
}

Result RunHost(const std::vector<std::string>& args) { return WaitHost(StartHost(args)); }

// Waits (a real process starting under the sanitizers) until `path` holds `text`.
bool WaitForText(const std::string& path, const std::string& text) {
  // 1500 rounds of 20 ms give the host about 30 seconds, not counting the time spent reading.
  for (int i = 0; i < 1500; ++i) {
    if (ReadAll(path).find(text) != std::string::npos) return true;
    ::usleep(20 * 1000);
  }
  return false;
}

TEST(SvcHost, RunsTheServiceUntilAStopSignal) {
  // Both stop signals must lead to the same orderly shutdown, each tried in a new directory with a
  // new host.
  for (int signal : {SIGTERM, SIGINT}) {
    kxtest::TempCwd cwd;
    ASSERT_EQ(0, ::mkdir("work", 0700));
    const pid_t pid = StartHost({SVCHOST_SERVICE_LIB, "work"});
    ASSERT_GT(pid, 0);
    // The runner prints this line only after Open has returned, so steps.txt can be checked right
    // away and the signal reaches a host that is on its way to waiting.
    ASSERT_TRUE(WaitForText("host.out", "running")) << ReadAll("host.err");
    EXPECT_EQ("Install\nOpen 0\n", ReadAll("work/steps.txt"));  // in the working directory given
    ASSERT_EQ(0, ::kill(pid, signal));
    const Result r = WaitHost(pid);
    EXPECT_EQ(kSvcHostOk, r.exit) << r.err;
    // The Close line shows that the signal led to a normal shutdown and did not simply kill the
    // process.
    EXPECT_EQ("Install\nOpen 0\nClose\n", ReadAll("work/steps.txt"));
    EXPECT_NE(std::string::npos, r.out.find("KxHostTest running")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("signal " + std::to_string(signal) + " received, stopping KxHostTest"));
    EXPECT_NE(std::string::npos, r.out.find("KxHostTest stopped"));
  }
}

TEST(SvcHost, ServiceThatFailsToOpenIsClosedAndTheHostFails) {
  kxtest::TempCwd cwd;
  kxtest::WriteFile("fail-open", "");
  const Result r = RunHost({SVCHOST_SERVICE_LIB, "."});
  EXPECT_EQ(kSvcHostOpenFailed, r.exit);
  // 1099956229 is 0x41900005 in decimal, the same code that the host prints in hex below. Close
  // follows although Open failed.
  EXPECT_EQ("Install\nOpen 1099956229\nClose\n", ReadAll("steps.txt"));
  EXPECT_NE(std::string::npos, r.err.find("SvcHost: KxHostTest failed to open with 0x41900005")) << r.err;
}

TEST(SvcHost, WrongCommandLineShowsUsage) {
  kxtest::TempCwd cwd;
  // No arguments, one, three, and two with an empty library name; the usage check comes before any
  // loading, so libx.so need not exist.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"libx.so"}, {"libx.so", ".", "x"}, {"", "."}}) {
    const Result r = RunHost(args);
    EXPECT_EQ(kSvcHostUsage, r.exit);
    EXPECT_NE(std::string::npos, r.err.find("usage: SvcHost <service library> <working directory>"));
  }
}

TEST(SvcHost, MissingLibraryFailsClearly) {
  kxtest::TempCwd cwd;
  const Result r = RunHost({"./libmissing.so", "."});
  EXPECT_EQ(kSvcHostLoadFailed, r.exit);
  // The host makes a path with a slash absolute before it changes directory, by joining the two
  // with "/", so the "./" stays in the message.
  EXPECT_NE(std::string::npos, r.err.find("SvcHost: cannot load service library " + cwd.path() + "/./libmissing.so"))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("No such file or directory")) << r.err;
}

TEST(SvcHost, MissingWorkingDirectoryFailsClearly) {
  kxtest::TempCwd cwd;
  // The directory is entered before the library is loaded, so this fails without the library
  // playing a part.
  const Result r = RunHost({SVCHOST_EMPTY_LIB, "no-such-dir"});
  EXPECT_EQ(kSvcHostLoadFailed, r.exit);
  EXPECT_NE(std::string::npos, r.err.find("cannot enter working directory no-such-dir")) << r.err;
}

TEST(SvcHost, LibraryWithoutAServiceFailsClearly) {
  kxtest::TempCwd cwd;
  // Here loading succeeds and LocateService fails, which gives the same exit code as a missing
  // library; only the text tells them apart.
  const Result r = RunHost({SVCHOST_EMPTY_LIB, "."});
  EXPECT_EQ(kSvcHostLoadFailed, r.exit);
  EXPECT_NE(std::string::npos, r.err.find("cannot obtain the service of")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("it registers no service factory")) << r.err;
}

}  // namespace
