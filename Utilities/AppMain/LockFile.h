#ifndef KSTR_POLICYBROKER_SERVICE_LOCKFILE_H
#define KSTR_POLICYBROKER_SERVICE_LOCKFILE_H

#include <sys/types.h>

#include <string>

#include "FileDescriptor.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

// A pid file held under an exclusive fcntl record lock for the object's life.
// The lock is per process: the kernel releases it when the process ends, so
// a file whose lock nobody holds is stale. Not copyable.
class LockFile {
 public:
  // Creates or opens `name` (mode 0644), takes the write lock without
  // waiting, truncates the file and writes getpid() in decimal with no line
  // end. Throws SysException "fcntl(F_WRLCK)" with the text "another
  // instance (pid N) holds <name>" when another process holds the lock, or the failing call ("open", "fchmod", "ftruncate", "write").
  explicit LockFile(const std::string& name);
  // Deletes the file, then releases the lock and closes it: a new holder
  // never loses its freshly locked file to our deletion.
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // The pid written in `name` when a process holds its lock; 0 when the file
  // is missing, empty, or held by nobody (such a stale file is deleted).
  // Never blocks. Must not be asked by the process holding the lock itself
  // (record locks do not conflict within a process, and our close would
  // release its lock). Other failures throw.
  static pid_t Query(const std::string& name);

 private:
  const std::string m_Name;
  FileDescriptor m_File;
};

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
