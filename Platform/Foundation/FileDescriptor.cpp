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
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

void FileDescriptor::Close() {
  const int fd = std::exchange(m_fd, -1);
  if (fd >= 0 && ::close(fd) != 0) throw SysException("close", errno);
}

}  // namespace kstr
