/*
 * Keeps a pid file whose record lock, not its content, shows whether its owner still runs. The
 * constructor locks first and changes the file only afterwards, so a refused second instance
 * leaves the holder's pid intact. Query tries a read lock on the same range: success means nobody
 * holds the file, refusal sends it on to read the pid.
 */
#include "LockFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "BasicException.h"
#include "IntegerText.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

LockFile::LockFile(const std::string& name) : m_Name(name), m_File(name, O_RDWR | O_CREAT, 0644) {
  if (!m_File.Lock(FileDescriptor::WriteLock, 0, 0, false)) {
    // Name the holder and the file: the bare error number says neither.
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // The holder may end between the refused lock and this probe; F_GETLK then sets l_type to
    // F_UNLCK and the message says pid 0.
    const pid_t holder = ::fcntl(m_File.Get(), F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? probe.l_pid : 0;
    throw SysException("fcntl(F_WRLCK)", EAGAIN,
                       "another instance (pid " + std::to_string(holder) + ") holds " + name);
  }
  // The mode stands whatever the creator's umask was.
  if (::fchmod(m_File.Get(), 0644) != 0) throw SysException("fchmod", errno);
  // Without this a longer old pid would leave its tail: 345 written over 12345 would read as
  // 34545.
  if (::ftruncate(m_File.Get(), 0) != 0) throw SysException("ftruncate", errno);
  const std::string pid = IntegerToString<char>(::getpid(), 10);
  if (::write(m_File.Get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    throw SysException("write", errno);
  }
}

LockFile::~LockFile() {
  ::unlink(m_Name.c_str());
  m_File.Unlock(0, 0);
  try {
    m_File.Close();
  } catch (...) {
  }
}

pid_t LockFile::Query(const std::string& name) {
  FileDescriptor file(-1);
  try {
    file = FileDescriptor(name, O_RDONLY);
  } catch (const SysException& e) {
    if (e.GetError() == ENOENT) return 0;
    throw;
  }
  // A read lock suits the O_RDONLY descriptor and still conflicts with the holder's write lock.
  if (file.Lock(FileDescriptor::ReadLock, 0, 0, false)) {
    ::unlink(name.c_str());
    return 0;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysException("read", errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // A holder that has locked the file but not yet written its pid ends here.
  if (text.empty()) return 0;
  return static_cast<pid_t>(StringToInteger<std::uint32_t>(text, 10));
}

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr
