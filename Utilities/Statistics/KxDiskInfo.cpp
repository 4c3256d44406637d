/*
 * Asks statvfs for a file system's size and free space; the one-argument form calls the throwing
 * one and turns its exception into 0.
 */
#include "KxDiskInfo.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "KxException.h"

void KxDiskInfo::GetFreeDiskSpace(const std::string& path, std::uint64_t& total, std::uint64_t& free) {
  total = 0;
  free = 0;
  struct statvfs fs;
  if (statvfs(path.c_str(), &fs) != 0) {
    // Copied at once, because later library calls may change errno.
    const int error = errno;
    const char* reason = std::strerror(error);
    throw KxException("GetFreeDiskSpace: " + path + " error (" + std::to_string(error) +
                      "): " + (reason ? reason : "unknown error") + "\n");
  }
  // Block counts are in units of f_frsize; f_bsize stands in when that is 0.
  const std::uint64_t block = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  total = block * fs.f_blocks;
  free = block * fs.f_bavail;
}

std::uint64_t KxDiskInfo::GetFreeDiskSpace(const std::string& path) {
  std::uint64_t total = 0, free = 0;
  try {
    GetFreeDiskSpace(path, total, free);
  } catch (const KxException&) {
    return 0;
  }
  return free;
}
