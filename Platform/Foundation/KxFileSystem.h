#ifndef KXFILESYSTEM_H
#define KXFILESYSTEM_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "KxPath.h"

// File-system calls on paths. Failures throw KxFileException with the path
// and the system's reason (its error number in Error()); the query calls
// (Exists, IsDir, GetCanonicalPath) never throw. Thread-safe (they hold no
// state).
class KxFileSystem {
 public:
  // Permissions for new directories.
  static const mode_t DIR_PERM = 0755;

  // True when the path names something (links followed).
  static bool Exists(const KxPath& path);
  static bool IsDir(const KxPath& path);
  // Size in bytes; throws when the path cannot be examined.
  static std::uint64_t GetFileSize(const KxPath& path);
  // The file's status (links followed); throws when it cannot be examined.
  static void Stat(const KxPath& path, struct stat64& status);
  // The absolute path with links, "." and ".." resolved; empty when the path
  // cannot be resolved (for example when it does not exist).
  static std::string GetCanonicalPath(const KxPath& path);
  // Renames `from` to `to`, replacing an existing `to` atomically. Across
  // file systems the file is copied to a temporary file beside `to`, which is
  // then renamed over `to` and `from` removed; a failed copy leaves `to` and
  // `from` as they were.
  static void Move(const KxPath& from, const KxPath& to);
  // Copies `source` (bytes and permission bits) to `destination`, replacing
  // an existing file there through a temporary file beside it and a rename:
  // on failure `destination` is as it was and no temporary file is left.
  static void CopyFile(const KxPath& source, const KxPath& destination);
  // Writes `data` to a temporary file beside `path`, syncs it, gives it
  // `mode`, renames it over `path` and syncs the directory: readers see the
  // old file or the whole new one, never a part, and the new one survives a
  // crash once this returns. The temporary file is removed on failure.
  static void WriteFileAtomically(const KxPath& path, std::string_view data, mode_t mode);
  // WriteFileAtomically without the directory's sync: once this returns the
  // new file is in place for every reader, and survives a crash only after
  // SyncDirectoryOf. For a caller that must take the file back when that
  // sync fails. A failure leaves `path` as it was.
  static void WriteFileUnsynced(const KxPath& path, std::string_view data, mode_t mode);
  // Syncs the directory that holds `path` ("." for a bare name), so that a
  // rename or removal there survives a crash. Throws KxFileException when the
  // directory cannot be opened or synced.
  static void SyncDirectoryOf(const KxPath& path);
  // Tests: `hook`, when not null, is asked before each directory sync of
  // SyncDirectoryOf (and so of WriteFileAtomically) with the directory; a
  // non-zero answer is the error number the sync then fails with, nothing
  // synced. Returns the hook it replaces. Set it while no other thread syncs.
  typedef int (*DirectorySyncHook)(const std::string& directory);
  static DirectorySyncHook SetDirectorySyncHookForTests(DirectorySyncHook hook);
  // `path` holds a template ending in "XXXXXX"; creates a new empty file
  // (mode 0600) with the X replaced to make the name unique, and stores that
  // name in `path`.
  static void CreateTempFile(KxPath& path);
  // Removes the file; nothing happens when it does not exist.
  static void RemoveIfExists(const KxPath& path);
  // Replaces `names` with the bare names of the directory's entries, "." and
  // ".." left out, in no particular order.
  static void GetFilesInDirectory(const KxPath& dir, std::vector<KxPath>& names);
  // Creates one directory; an existing directory is not an error.
  static void Mkdir(const KxPath& path, mode_t mode);
  // The MD5 digest of the file's bytes: 16 raw bytes (not hex).
  static std::string GetFileMD5RawDigest(const KxPath& path);
  // Sets the permission bits (chmod; links followed).
  static void ChangeMode(const KxPath& path, mode_t mode);
};

#endif
