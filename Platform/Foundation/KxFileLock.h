#ifndef KXFILELOCK_H
#define KXFILELOCK_H

#include <string>

// An exclusive lock across processes on the file `path` (created owner-only
// when missing, never removed), held from construction to destruction: for a
// read-modify-write of files that are replaced by rename, which a lock on
// the replaced file itself would not cover. An flock(2) lock: it belongs to
// this object's own open file, so two holders exclude each other within one
// process as between two, and closing another descriptor of the file does
// not release it. The constructor waits for the lock; it throws
// KxFileException naming the path (and the error number) when the file
// cannot be opened or locked.
class KxFileLock {
 public:
  explicit KxFileLock(const std::string& path);
  ~KxFileLock();
  KxFileLock(const KxFileLock&) = delete;
  KxFileLock& operator=(const KxFileLock&) = delete;

 private:
  int m_fd;
};

#endif
