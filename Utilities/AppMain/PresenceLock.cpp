/*
 * Marks a directory as served by placing a one-byte shared lock on it, at an offset hashed from a
 * name, and tells whether such a mark exists. The constructor sets the lock, and the descriptor it
 * keeps carries it. IsHeld opens the directory afresh and goes through Probe, which asks the
 * kernel first and searches /proc/locks when the lock reported is not a mark.
 */
#include "PresenceLock.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "BasicException.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

namespace {

bool NoDirectoryLocks(int error) { return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP || error == EBADF; }

// An open-file-description lock beginning at `start` on the directory open
// as `fd`, as /proc/locks lists it ("1: OFDLCK ADVISORY  READ -1 fe:00:5678
// 100 104"; a waiter has "->" after the number); `found` gets its range.
bool MarkListed(int fd, off_t start, struct flock& found) {
  struct stat st = {};
  if (::fstat(fd, &st) != 0) return false;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    long long from = 0, to = 0;
    // A waiter's line has "->" where the kind is expected, so it does not match; a range that ends
    // in "EOF" fails to parse as a number and is passed over.
    if (fields >> number >> kind >> mode >> access >> pid >> file >> from >> to && kind == "OFDLCK" && file == id &&
        from == start && to >= from) {
      found = {};
      found.l_type = access == "WRITE" ? F_WRLCK : F_RDLCK;
      found.l_whence = SEEK_SET;
      found.l_start = start;
      // The listed ends are inclusive: 100 to 104 is a length of 5.
      found.l_len = static_cast<off_t>(to - from + 1);
      found.l_pid = -1;
      return true;
    }
  }
  return false;
}

}  // namespace

// Holder and asker meet only through this number, so changed arithmetic would hide marks set by
// processes that still use the old one. An empty name skips the loop and gives
// 14695981039346656037 >> 2 = 3673995259836664009.
off_t PresenceLock::RangeOf(const std::string& name) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return static_cast<off_t>(hash >> 2);
}

PresenceLock::Holder PresenceLock::Probe(int fd, off_t start, struct flock& found) {
  found = {};
  // Asking as a writer matters: a read lock would not conflict with the shared marks, and they
  // would go unseen. l_pid must stay 0 here, as the F_OFD commands demand.
  found.l_type = F_WRLCK;
  found.l_whence = SEEK_SET;
  found.l_start = start;
  found.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &found) != 0) {
    if (NoDirectoryLocks(errno)) return Holder::kNobody;
    throw SysException("fcntl(F_OFD_GETLK)", errno);
  }
  if (found.l_type == F_UNLCK) return Holder::kNobody;
  // F_OFD_GETLK reports -1 as the pid of an open-file-description lock and
  // the holder's pid for a POSIX one.
  if (found.l_pid == -1 && found.l_start == start) return Holder::kMark;
  const struct flock stranger = found;
  if (MarkListed(fd, start, found)) return Holder::kMark;
  found = stranger;
  return Holder::kStranger;
}

PresenceLock::PresenceLock(const std::string& directory, const std::string& name) : m_directory(-1) {
  try {
    m_directory = FileDescriptor(directory, O_RDONLY | O_DIRECTORY);
  } catch (const SysException& e) {
    throw SysException("open", e.GetError(), directory + ": " + std::strerror(e.GetError()));
  }
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = RangeOf(name);
  lock.l_len = 1;
  if (::fcntl(m_directory.Get(), F_OFD_SETLK, &lock) != 0) {
    // errno is saved before the assignment below can change it. The -1 descriptor is what makes
    // Held() false.
    const int error = errno;
    m_directory = FileDescriptor(-1);
    if (!NoDirectoryLocks(error)) throw SysException("fcntl(F_OFD_SETLK)", error, directory + ": " + std::strerror(error));
  }
}

bool PresenceLock::IsHeld(const std::string& directory, const std::string& name) {
  // A fresh open is a new open file description, so even a mark held by this process conflicts
  // with the probe and is seen.
  const int raw = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return false;
  const FileDescriptor fd(raw);
  struct flock found = {};
  return Probe(fd.Get(), RangeOf(name), found) == Holder::kMark;
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
