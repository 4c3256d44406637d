#ifndef KXDISKINFO_H
#define KXDISKINFO_H

#include <cstdint>
#include <string>

// Size and free space of the file system that holds a path.
class KxDiskInfo {
 public:
  // Bytes in total and available to unprivileged users. Throws KxException
  // ("GetFreeDiskSpace: <path> error (<errno>): <reason>") when the file
  // system cannot be asked.
  static void GetFreeDiskSpace(const std::string& path, std::uint64_t& total, std::uint64_t& free);
  // The free bytes, or 0 when they cannot be had.
  static std::uint64_t GetFreeDiskSpace(const std::string& path);
};

#endif
