/*
 * Starts a child with posix_spawn in the parent's environment and reaps it with waitpid. Create
 * hands the pid to a Process; a successful DoWait sets m_waited, which tells the destructor to
 * skip its own wait. Without it, destruction blocks until the child ends.
 */
#include "Process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "BasicException.h"

extern char** environ;

namespace kstr {

bool Process::Status::IsNormal() const { return WIFEXITED(m_raw); }

std::uint8_t Process::Status::GetNormalCode() const {
  return IsNormal() ? static_cast<std::uint8_t>(WEXITSTATUS(m_raw)) : 255;
}

owning_ptr<Process> Process::Create(const std::string& path, const Arguments& args, Callback* callback,
                                    void* context) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args.Get()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not read here.
  if (rc != 0) throw SysException("posix_spawn", rc);
  // Owned before the callback runs: if the callback throws, the destructor still reaps the child.
  owning_ptr<Process> process(new Process(pid));
  if (callback) callback(context);
  return process;
}

Process::Status Process::DoWait() {
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(m_pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw SysException("waitpid", errno);
  m_waited = true;
  return Status(status);
}

Process::~Process() {
  if (!m_waited) {
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace kstr
