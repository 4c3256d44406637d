/*
 * Opens or creates the lock file and blocks in flock until this descriptor owns it exclusively;
 * closing the descriptor gives the lock up.
 */
#include "KxFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "KxException.h"

KxFileLock::KxFileLock(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  if (m_fd < 0) {
    const int error = errno;
    throw KxFileException("Cannot open the lock file " + path + ": " + std::strerror(error), error);
  }
  while (::flock(m_fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // The destructor does not run when a constructor throws, so the descriptor is closed here,
    // after errno is saved.
    const int error = errno;
    ::close(m_fd);
    throw KxFileException("Cannot lock " + path + ": " + std::strerror(error), error);
  }
}

KxFileLock::~KxFileLock() { ::close(m_fd); }  // the lock ends with its open file
