/*
 * Starts programs with posix_spawn, collects their exit codes and searches for executables.
 * Failures come back as -1 or an empty string, not as exceptions.
 */
#include "Subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace kxtest {

pid_t StartProgram(const std::vector<std::string>& args, const std::string& logPath) {
  if (args.empty()) return -1;
  // argv needs writable strings, so the arguments are copied. The copy must not change afterwards,
  // since argv points into it.
  std::vector<std::string> all(args);
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!logPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in order: descriptor 1 is already the log here, so standard error shares
    // its open file and append position.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // No signal blocked: a caller that waits for its stop signals (blocked,
  // then sigwait) would otherwise hand the block on, and the program would
  // never see a SIGTERM.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int WaitProgram(pid_t pid) {
  // Passes on a failed start. waitpid() would take -1 as any child and could reap another one.
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program ended by a signal has no exit code and gives -1 too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunProgram(const std::vector<std::string>& args, const std::string& logPath) {
  return WaitProgram(StartProgram(args, logPath));
}

std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Appended last, so PATH takes precedence; the sbin folders are often absent from an ordinary
  // user's PATH.
  path += ":/usr/sbin:/sbin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty entries, as in "a::b", are skipped.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace kxtest
