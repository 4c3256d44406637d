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
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  // The descriptor; -1 after Close().
  int Get() const { return m_fd; }
  // Closes now; throws kstr::SysException("close", errno) on failure.
  void Close();

 private:
  int m_fd;
};

}  // namespace kstr

#endif
