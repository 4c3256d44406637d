#ifndef KSTR_FILEDESCRIPTOR_H
#define KSTR_FILEDESCRIPTOR_H

#include <string>
#include <sys/types.h>

namespace kstr {

// Sole holder of one open file descriptor. The constructor calls
// open(path, flags, mode) (close-on-exec added) and throws
// kstr::SysException("open", errno) when that fails; the destructor closes
// it. Move-only.
class FileDescriptor {
 public:
  FileDescriptor(const char* path, int flags, mode_t mode = 0);
  FileDescriptor(const std::string& path, int flags, mode_t mode = 0)
      : FileDescriptor(path.c_str(), flags, mode) {}
  // Takes over `fd` (-1: holds nothing).
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  enum LockType { ReadLock, WriteLock };

  // The descriptor; -1 after Close().
  int Get() const { return m_fd; }
  // An fcntl record lock of `length` bytes from `start` (0: to the end of the
  // file, however it grows). With `wait` it blocks until granted; without,
  // false when another process holds a conflicting lock. Other failures throw
  // kstr::SysException("fcntl(F_RDLCK)" or "fcntl(F_WRLCK)", errno). The lock
  // belongs to the process and ends when any of its descriptors of the file
  // is closed.
  bool Lock(LockType type, off_t start, off_t length, bool wait);
  // Releases this process's record locks in that range; failures ignored.
  void Unlock(off_t start, off_t length);
  // Closes now; throws kstr::SysException("close", errno) on failure.
  void Close();

 private:
  int m_fd;
};

}  // namespace kstr

#endif
