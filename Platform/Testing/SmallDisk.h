#ifndef KXTEST_SMALLDISK_H
#define KXTEST_SMALLDISK_H

#include <cstddef>
#include <string>

namespace kxtest {

// A small file system of the test's own (tmpfs) mounted on a new folder, for
// the faults of a full or unwritable disk: Fill() leaves it no space,
// SetImmutable() makes its top folder refuse new and removed entries (as
// `chattr +i`). Mounting needs CAP_SYS_ADMIN, and the immutable flag
// CAP_LINUX_IMMUTABLE: where the process lacks them, Mounted() is false and
// Why() says so (the test skips). The destructor clears the flag, unmounts
// (lazily, should a file there stay open) and removes the folder. Use from
// the test's thread.
class SmallDisk {
 public:
  // `folder` must not exist yet; `bytes` is the file system's size.
  explicit SmallDisk(std::string folder, std::size_t bytes = 8u << 20);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return m_mounted; }
  const std::string& Why() const { return m_why; }
  // The folder, without a trailing '/'.
  const std::string& Path() const { return m_folder; }
  // Fills the space left with a file of its own ("<folder>/.filler").
  void Fill();
  // Removes that file.
  void Free();
  // Throws std::runtime_error when the flag cannot be set.
  void SetImmutable(bool immutable);

 private:
  std::string m_folder;
  bool m_mounted = false;
  bool m_immutable = false;
  std::string m_why;
};

}  // namespace kxtest

#endif
