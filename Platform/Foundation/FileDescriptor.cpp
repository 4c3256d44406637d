/*
 * Owns one descriptor, with -1 for none, and wraps fcntl record locks on it.
 */
#include "FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "BasicException.h"

namespace kstr {

FileDescriptor::FileDescriptor(const char* path, int flags, mode_t mode)
    : m_fd(::open(path, flags | O_CLOEXEC, mode)) {
  if (m_fd < 0) throw SysException("open", errno);
}

FileDescriptor::~FileDescriptor() {
  if (m_fd >= 0) ::close(m_fd);
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // A self-move would otherwise close the descriptor and keep its stale number.
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

bool FileDescriptor::Lock(LockType type, off_t start, off_t length, bool wait) {
  struct flock fl = {};
  fl.l_type = type == ReadLock ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  for (;;) {
    if (::fcntl(m_fd, wait ? F_SETLKW : F_SETLK, &fl) == 0) return true;
    const int error = errno;
    // A signal can interrupt the blocking wait, so the same request is made again.
    if (error == EINTR) continue;
    // POSIX allows either code for a conflicting lock.
    if (!wait && (error == EAGAIN || error == EACCES)) return false;
    throw SysException(type == ReadLock ? "fcntl(F_RDLCK)" : "fcntl(F_WRLCK)", error);
  }
}

void FileDescriptor::Unlock(off_t start, off_t length) {
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  ::fcntl(m_fd, F_SETLK, &fl);
}

void FileDescriptor::Close() {
  // Emptied before closing, so the destructor does not close the number again after a throw, when
  // it may already belong to another open file.
  const int fd = std::exchange(m_fd, -1);
  if (fd >= 0 && ::close(fd) != 0) throw SysException("close", errno);
}

}  // namespace kstr
