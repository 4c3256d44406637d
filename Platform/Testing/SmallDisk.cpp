/*
 * Gives a test a tmpfs of limited size whose faults it can switch on and off. The constructor
 * makes the folder, mounts on it and tries the immutable flag; a refused mount or flag is reported
 * through m_mounted and m_why, while a failed mkdir throws. Fill() and Free() work on one filler
 * file, and the destructor undoes whatever was reached.
 */
#include "SmallDisk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kxtest {

SmallDisk::SmallDisk(std::string folder, std::size_t bytes) : m_folder(std::move(folder)) {
  if (::mkdir(m_folder.c_str(), 0700) != 0) {
    throw std::runtime_error("SmallDisk: mkdir " + m_folder + ": " + std::strerror(errno));
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("kxtest-smalldisk", m_folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    m_why = "cannot mount a small tmpfs on " + m_folder + " (" + std::strerror(errno) +
            "): the test needs CAP_SYS_ADMIN";
    // The object stays valid without a mount, and its destructor then only removes the folder.
    return;
  }
  m_mounted = true;
  // The immutable flag needs a privilege of its own: tried now, so that a
  // test learns it before it starts.
  try {
    SetImmutable(true);
    SetImmutable(false);
  } catch (const std::exception& e) {
    m_why = e.what();
    ::umount2(m_folder.c_str(), MNT_DETACH);
    m_mounted = false;
  }
}

SmallDisk::~SmallDisk() {
  if (m_mounted) {
    if (m_immutable) {
      try {
        // A destructor must not throw, so a failure to clear the flag is dropped and the unmount
        // still goes ahead.
        SetImmutable(false);
      } catch (...) {
      }
    }
    ::umount2(m_folder.c_str(), MNT_DETACH);
    m_mounted = false;
  }
  ::rmdir(m_folder.c_str());
}

void SmallDisk::Fill() {
  const std::string path = m_folder + "/.filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("SmallDisk: open " + path + ": " + std::strerror(errno));
  const std::vector<char> block(65536, 'x');
  // Full blocks are written until one fails or falls short, then the size is halved: 65536, 32768
  // and so on down to 1, then 0 ends the loop. The smaller writes use up space a full block no
  // longer fits in.
  for (std::size_t size = block.size(); size > 0;) {
    const ssize_t n = ::write(fd, block.data(), size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ENOSPC) {
      // close() may change errno, so the cause is kept first.
      const int error = errno;
      ::close(fd);
      throw std::runtime_error("SmallDisk: write " + path + ": " + std::strerror(error));
    }
    if (n < 0 || static_cast<std::size_t>(n) < size) size /= 2;  // the last pages
  }
  ::close(fd);
}

void SmallDisk::Free() {
  // A missing filler is no error, so Free() may be called without Fill() or twice.
  if (::unlink((m_folder + "/.filler").c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("SmallDisk: unlink " + m_folder + "/.filler: " + std::strerror(errno));
  }
}

void SmallDisk::SetImmutable(bool immutable) {
  const int fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  // The first failure is kept and skips the later steps, so the descriptor is closed in one place
  // before throwing.
  int error = fd < 0 ? errno : 0;
  if (error == 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) error = errno;
  if (error == 0) {
    // The flags are read first so that only the immutable bit changes.
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
  }
  if (fd >= 0) ::close(fd);
  if (error != 0) {
    throw std::runtime_error("cannot make " + m_folder + (immutable ? " immutable (" : " mutable (") +
                             std::strerror(error) + "): the test needs CAP_LINUX_IMMUTABLE");
  }
  // Reached only on success, so the destructor knows the flag's real state.
  m_immutable = immutable;
}

}  // namespace kxtest
