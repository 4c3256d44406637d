#include "InstanceLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "BasicException.h"
#include "LockFile.h"
#include "PresenceLock.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

namespace {

// The file system keeps no such locks on directories (NFS, say): the lock
// file alone guards there, as it always did.
bool Unsupported(int error) { return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP || error == EBADF; }

// How long a start waits for the flock that serialises the probe and the
// take of starts in one directory (they hold it for two calls, so a longer
// hold is someone else's lock on the directory), and for a stranger's record
// lock over the range.
constexpr std::chrono::milliseconds kFlockWait{1000};

// "maj:min:ino " of a file as /proc/locks and fdinfo print it.
std::string FileId(const struct stat& st) {
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return id;
}

// The process holding a write lock on the lock file `path` (LockFile's), as
// the kernel reports it in /proc/locks; 0 when none does. Only a writer of
// the file can hold one; a reader's read lock names nobody. Read without
// opening the file: a close would release this process's own lock on it.
pid_t WriterOf(const std::string& path) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  const std::string id = FileId(st);
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, file;
    long long pid = 0;
    // "1: POSIX  ADVISORY  WRITE 1234 fe:00:5678 0 EOF" (a waiter has "->" after the number).
    if (fields >> number >> kind >> mode >> access >> pid >> file && kind == "POSIX" && access == "WRITE" &&
        file + " " == id && pid > 0) {
      return static_cast<pid_t>(pid);
    }
  }
  return 0;
}

// `pid` when that process holds the directory lock [start, start + length)
// on `directory` (its file descriptors' lock lines in /proc), else 0.
pid_t HolderOf(pid_t pid, const struct stat& directory, off_t start, off_t length) {
  if (pid <= 0 || length <= 0) return 0;
  const std::string lock = FileId(directory) + std::to_string(start) + " " + std::to_string(start + length - 1);
  const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* dir = ::opendir(fdinfo.c_str());
  if (dir == nullptr) return 0;
  pid_t found = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream info(fdinfo + "/" + entry->d_name);
    for (std::string line; found == 0 && std::getline(info, line);) {
      if (line.compare(0, 5, "lock:") == 0 && line.find(" OFDLCK ") != std::string::npos && line.size() > lock.size() &&
          line.compare(line.size() - lock.size(), lock.size(), lock) == 0 &&
          line[line.size() - lock.size() - 1] == ' ') {
        found = pid;
      }
    }
    if (found != 0) break;
  }
  ::closedir(dir);
  return found;
}

// The refusal: the holder named only when known.
SysException HeldBy(const char* call, pid_t pid, const std::string& path) {
  return SysException(call, EAGAIN,
                      pid > 0 ? "another instance (pid " + std::to_string(pid) + ") holds " + path
                              : "another process holds " + path);
}

// The refusal when only a stranger's lock of another kind (a POSIX record
// lock, or one over another range) covers the range: the directory is
// named, with the holder's pid where the kernel reports one, never the lock
// file, which nobody holds.
SysException StrangerHolds(const std::string& directory, const struct flock& found) {
  return SysException("fcntl(F_OFD_GETLK)", EAGAIN,
                      directory + " cannot be locked: another process" +
                          (found.l_pid > 0 ? " (pid " + std::to_string(found.l_pid) + ")" : std::string()) +
                          " holds a lock (fcntl) on it");
}

// Takes the directory lock of `name` on `fd`; false where the file system
// has none. Instances starting at once are serialised by an flock of the
// directory for the probe and the take, so that both never see it free.
// Anyone who can read the directory can hold an flock or a record lock over
// the range: either is waited for a bounded time, then refused naming the
// directory.
bool LockDirectory(int fd, const std::string& directory, const std::string& name, const std::string& path) {
  using PresenceHolder = PresenceLock::Holder;
  const auto until = std::chrono::steady_clock::now() + kFlockWait;
  const off_t start = PresenceLock::RangeOf(name);
  for (;;) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (Unsupported(error)) return false;
      if (error != EWOULDBLOCK) throw SysException("flock", error);
      if (std::chrono::steady_clock::now() >= until) {
        throw SysException("flock", EAGAIN,
                           directory + " cannot be locked: another process holds a lock (flock) on it");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct Unflock {
      int fd;
      ~Unflock() { ::flock(fd, LOCK_UN); }
    } unflock{fd};
    struct flock probe = {};
    const PresenceHolder holder = PresenceLock::Probe(fd, start, probe);
    if (holder == PresenceHolder::kNobody) {
      struct flock lock = {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = start;
      // As long as the holder's pid (such a lock reports none); anyone who
      // can read the directory can take one of any length, so a length is a
      // pid only once that process is seen to hold the lock (HolderOf).
      lock.l_len = ::getpid();
      if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (Unsupported(errno)) return false;
        throw SysException("fcntl(F_OFD_SETLK)", errno);
      }
      return true;
    }
    ::flock(fd, LOCK_UN);  // the holder is looked for, or waited for, without holding up other starts
    if (holder == PresenceHolder::kMark) {
      pid_t pid = WriterOf(path);
      struct stat st = {};
      if (pid == 0 && probe.l_len > 0 && probe.l_len <= INT32_MAX && ::fstat(fd, &st) == 0) {
        pid = HolderOf(static_cast<pid_t>(probe.l_len), st, start, probe.l_len);
      }
      throw HeldBy("fcntl(F_OFD_SETLK)", pid, path);
    }
    if (std::chrono::steady_clock::now() >= until) {
      // An instance found meanwhile is named as such.
      const pid_t writer = WriterOf(path);
      if (writer != 0) throw HeldBy("fcntl(F_OFD_SETLK)", writer, path);
      throw StrangerHolds(directory, probe);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

InstanceLock::InstanceLock(const std::string& directory, const std::string& name) : m_directory(-1) {
  const std::string path = directory + "/" + name;
  try {
    m_directory = FileDescriptor(directory, O_RDONLY | O_DIRECTORY);
  } catch (const SysException& e) {
    throw SysException("open", e.GetError(), directory + ": " + std::strerror(e.GetError()));
  }
  if (!LockDirectory(m_directory.Get(), directory, name, path)) m_directory = FileDescriptor(-1);
  // Taken second: a refused instance has written nothing.
  try {
    m_file = std::make_unique<LockFile>(path);
  } catch (const SysException& e) {
    // LockFile names whoever holds any lock on the file, a reader too.
    if (e.GetError() != EAGAIN) throw;
    throw HeldBy("fcntl(F_WRLCK)", WriterOf(path), path);
  }
}

InstanceLock::~InstanceLock() = default;

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
