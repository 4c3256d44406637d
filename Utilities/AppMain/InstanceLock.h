#ifndef KSTR_POLICYBROKER_SERVICE_INSTANCELOCK_H
#define KSTR_POLICYBROKER_SERVICE_INSTANCELOCK_H

#include <memory>
#include <string>

#include "FileDescriptor.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

class LockFile;

// One running instance of a program per directory, held for the object's
// life and released by the kernel however the process ends. Two locks:
//  - a lock on the directory itself, on a byte range that `name` chooses
//    (a PresenceLock's kind: an open-file-description read lock, which a
//    close of another descriptor of the directory does not release),
//    probed under an flock of the directory: deleting or replacing
//    a file cannot undo it, so a second instance finds it however the lock
//    file fared;
//  - the LockFile "<directory>/<name>", as before, which names the holder
//    and also keeps out a holder that has no directory lock (where the file
//    system has no locks on directories, the file alone guards).
// Not copyable. The directory lock conflicts between two objects of one
// process too.
class InstanceLock {
 public:
  // Takes both locks without waiting for a holder (another start in the
  // directory is waited for up to a second). Throws SysException (EAGAIN)
  // when another process holds either: "another instance (pid N) holds
  // <directory>/<name>" when N is seen to hold it (the lock file's write
  // lock, or the directory lock in N's own descriptors), else "another
  // process holds <directory>/<name>"; when a lock of someone else's of
  // another kind on the directory (an flock, or a record lock over the
  // range) outlasts that second, "<directory> cannot be locked: another
  // process holds a lock (flock) on it", or "... another process (pid N)
  // holds a lock (fcntl) on it" (the pid where the kernel reports one).
  // Other failures throw a SysException naming the failing call. Either way
  // nothing is held and nothing was written.
  InstanceLock(const std::string& directory, const std::string& name);
  // Releases the lock file (LockFile deletes it), then the directory lock.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  FileDescriptor m_directory;
  std::unique_ptr<LockFile> m_file;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
