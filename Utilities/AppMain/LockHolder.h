#ifndef KXAPPMAIN_LOCKHOLDER_H
#define KXAPPMAIN_LOCKHOLDER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "FileDescriptor.h"
#include "LockFile.h"

namespace kxappmain_test {

// A forked process holding a pid lock file: record locks are per process, so
// the test itself cannot stand for the holder. `emptyOnly` locks without
// writing (a holder between locking and writing). Release() ends it normally
// (the file is deleted); Kill() ends it without clean-up (the file is stale).
class LockHolder {
 public:
  explicit LockHolder(const std::string& path, bool emptyOnly = false)
      : LockHolder([path, emptyOnly]() -> std::shared_ptr<void> {
          if (!emptyOnly) return std::make_shared<kstr::PolicyBroker::Service::LockFile>(path);
          auto fd = std::make_shared<kstr::FileDescriptor>(path, O_RDWR | O_CREAT, 0644);
          return fd->Lock(kstr::FileDescriptor::WriteLock, 0, 0, false) ? fd : nullptr;
        }) {}
  // Holds what `take` returns, run in the child (nothing held when it
  // returns null or throws).
  explicit LockHolder(const std::function<std::shared_ptr<void>()>& take) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      char c = 0;
      try {
        const std::shared_ptr<void> held = take();
        c = held ? 1 : 0;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);
      } catch (...) {
        (void)!::write(ready[1], &c, 1);
      }
      _exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    m_done = done[1];
    char c = 0;
    m_held = ::read(ready[0], &c, 1) == 1 && c == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool Held() const { return m_held; }
  pid_t Pid() const { return m_pid; }
  void Release() {
    if (m_done >= 0) ::close(m_done);
    m_done = -1;
    Reap();
  }
  void Kill() {
    if (m_pid > 0) ::kill(m_pid, SIGKILL);
    Reap();
    if (m_done >= 0) ::close(m_done);
    m_done = -1;
  }

 private:
  void Reap() {
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  pid_t m_pid = -1;
  int m_done = -1;
  bool m_held = false;
};

// LockFile::Query asked by a forked process (the asker must not hold the
// lock itself); the answer travels back through a pipe.
inline pid_t QueryFromChild(const std::string& path) {
  int answer[2];
  if (::pipe(answer) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    pid_t pid = -1;
    try {
      pid = kstr::PolicyBroker::Service::LockFile::Query(path);
    } catch (...) {
    }
    (void)!::write(answer[1], &pid, sizeof pid);
    _exit(0);
  }
  ::close(answer[1]);
  pid_t pid = -1;
  if (::read(answer[0], &pid, sizeof pid) != sizeof pid) pid = -1;
  ::close(answer[0]);
  ::waitpid(child, nullptr, 0);
  return pid;
}

}  // namespace kxappmain_test

#endif
