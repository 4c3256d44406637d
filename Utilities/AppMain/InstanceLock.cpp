#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "BasicException.h"
#include "LockFile.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

namespace {

// Where the directory lock of `name` begins: its FNV-1a hash, below 2^62 so
// that the range stays within off_t. The range is as long as the holder's
// pid, which a second instance reads back from its probe (a lock of this
// kind reports no pid). Two names' ranges meet only when their hashes come
// within a few million of each other: never in practice.
off_t RangeOf(const std::string& name) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return static_cast<off_t>(hash >> 2);
}

// The file system keeps no such locks on directories (NFS, say): the lock
// file alone guards there, as it always did.
bool Unsupported(int error) { return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP || error == EBADF; }

std::string HeldBy(pid_t pid, const std::string& path) {
  return "another instance (pid " + std::to_string(pid) + ") holds " + path;
}

// Takes the directory lock of `name` on `fd`; false where the file system
// has none. Instances starting at once are serialised by an flock of the
// directory for the probe and the take, so that both never see it free.
bool LockDirectory(int fd, const std::string& name, const std::string& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (Unsupported(errno)) return false;
    throw SysException("flock", errno);
  }
  struct Unflock {
    int fd;
    ~Unflock() { ::flock(fd, LOCK_UN); }
  } unflock{fd};
  const off_t start = RangeOf(name);
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = start;
  probe.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    if (Unsupported(errno)) return false;
    throw SysException("fcntl(F_OFD_GETLK)", errno);
  }
  if (probe.l_type != F_UNLCK) {
    const pid_t holder = probe.l_start == start ? static_cast<pid_t>(probe.l_len) : 0;
    throw SysException("fcntl(F_OFD_SETLK)", EAGAIN, HeldBy(holder, path));
  }
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = ::getpid();
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (Unsupported(errno)) return false;
    throw SysException("fcntl(F_OFD_SETLK)", errno);
  }
  return true;
}

}  // namespace

InstanceLock::InstanceLock(const std::string& directory, const std::string& name) : m_directory(-1) {
  const std::string path = directory + "/" + name;
  try {
    m_directory = FileDescriptor(directory, O_RDONLY | O_DIRECTORY);
  } catch (const SysException& e) {
    throw SysException("open", e.GetError(), directory + ": " + std::strerror(e.GetError()));
  }
  if (!LockDirectory(m_directory.Get(), name, path)) m_directory = FileDescriptor(-1);
  // Taken second: a refused instance has written nothing.
  m_file = std::make_unique<LockFile>(path);
}

InstanceLock::~InstanceLock() = default;

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
