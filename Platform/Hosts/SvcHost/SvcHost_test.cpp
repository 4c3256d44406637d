// Runs the SvcHost program as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SvcHostRunner.h"
#include "TempCwd.h"

extern char** environ;

namespace {

struct Result {
  int exit = -1;  // exit code, or -1 when killed by a signal
  std::string out, err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs SvcHost with `args` in the current (temporary) directory and waits.
Result RunHost(const std::vector<std::string>& args) {
  std::vector<std::string> all{SVCHOST_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "host.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "host.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Result r;
  if (rc != 0) return r;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit = WEXITSTATUS(status);
  r.out = ReadAll("host.out");
  r.err = ReadAll("host.err");
  return r;
}

TEST(SvcHost, WrongCommandLineShowsUsage) {
  kxtest::TempCwd cwd;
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
  EXPECT_NE(std::string::npos, r.err.find("SvcHost: cannot load service library " + cwd.path() + "/./libmissing.so"))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("No such file or directory")) << r.err;
}

TEST(SvcHost, MissingWorkingDirectoryFailsClearly) {
  kxtest::TempCwd cwd;
  const Result r = RunHost({SVCHOST_EMPTY_LIB, "no-such-dir"});
  EXPECT_EQ(kSvcHostLoadFailed, r.exit);
  EXPECT_NE(std::string::npos, r.err.find("cannot enter working directory no-such-dir")) << r.err;
}

TEST(SvcHost, LibraryWithoutAServiceFailsClearly) {
  kxtest::TempCwd cwd;
  const Result r = RunHost({SVCHOST_EMPTY_LIB, "."});
  EXPECT_EQ(kSvcHostLoadFailed, r.exit);
  EXPECT_NE(std::string::npos, r.err.find("cannot obtain the service of")) << r.err;
}

}  // namespace
