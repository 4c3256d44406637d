#ifndef KSTR_POLICYBROKER_SERVICE_PRESENCELOCK_H
#define KSTR_POLICYBROKER_SERVICE_PRESENCELOCK_H

#include <fcntl.h>
#include <sys/types.h>

#include <string>

#include "FileDescriptor.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

// A process's mark that it serves from a directory, whatever environment it
// was started with: an open-file-description read lock on the directory
// itself, on a byte range that `name` chooses, held for the object's life
// and released by the kernel however the process ends. It shares: it keeps
// nobody out. Not copyable.
class PresenceLock {
 public:
  // Takes the mark. Where the file system keeps no locks on directories
  // (NFS, say) nothing is held (Held() false). Throws SysException when the
  // directory cannot be opened or the lock fails otherwise.
  PresenceLock(const std::string& directory, const std::string& name);
  PresenceLock(const PresenceLock&) = delete;
  PresenceLock& operator=(const PresenceLock&) = delete;

  bool Held() const { return m_directory.Get() >= 0; }

  // True when a process (this one included) holds `name`'s mark on
  // `directory`; false when nobody does, the directory is missing or keeps
  // no such locks, or only a stranger's lock of another kind covers the
  // range. Never waits; takes nothing. Throws as Probe does.
  static bool IsHeld(const std::string& directory, const std::string& name);

  // Where `name`'s range begins: its FNV-1a hash, below 2^62 so that the
  // range stays within off_t. Two names' ranges meet only when their hashes
  // come within a few million of each other: never in practice.
  static off_t RangeOf(const std::string& name);
  // What holds a lock over the byte `start` of the directory open as `fd`:
  // nobody; a mark of this kind (an open-file-description lock beginning
  // there, `found` its range); or only a stranger's lock of another kind (a
  // POSIX record lock, `found.l_pid` its holder, or a lock of another range).
  // A mark beside a stranger's lock is found through /proc/locks, as the
  // kernel reports one conflicting lock only. Throws SysException where the
  // query fails for a reason other than a file system without such locks
  // (reported as nobody).
  enum class Holder { kNobody, kMark, kStranger };
  static Holder Probe(int fd, off_t start, struct flock& found);

 private:
  FileDescriptor m_directory;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
