/*
 * Wraps POSIX calls on paths and turns their failures into exceptions that carry errno, except in
 * the queries, which answer false or an empty string. Replacing a file follows one pattern: fill a
 * mkostemp file beside the target, set its mode, fsync and close it, then rename it over the
 * target, or unlink it if a step failed. Move falls back on the helper that CopyFile uses, and the
 * atomic write is the unsynced write followed by a directory sync. The only shared state is the
 * atomic test hook.
 */
#include "KxFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "KxException.h"

#include <openssl/evp.h>

namespace {

[[noreturn]] void Fail(const char* what, const std::string& path, int error) {
  throw KxFileException(std::string("KxFileSystem::") + what + ": " + path + ": " + std::strerror(error), error);
}

// Writes all of `data`; the system's reason on failure, 0 on success.
int WriteAll(int fd, const char* data, std::size_t size) {
  // write may take fewer bytes than asked: if it takes 60 of 100, the next call starts at offset
  // 60 with 40 left. Empty data returns 0 without a call.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Null until a test sets it. Atomic, so that exchanging the pointer and loading it do not race.
std::atomic<KxFileSystem::DirectorySyncHook> g_directorySyncHook{nullptr};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

bool KxFileSystem::Exists(const KxPath& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool KxFileSystem::IsDir(const KxPath& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint64_t KxFileSystem::GetFileSize(const KxPath& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) Fail("GetFileSize", path.GetPath(), errno);
  return static_cast<std::uint64_t>(st.st_size);
}

void KxFileSystem::Stat(const KxPath& path, struct stat64& status) {
  if (::stat64(path.c_str(), &status) != 0) Fail("Stat", path.GetPath(), errno);
}

std::string KxFileSystem::GetCanonicalPath(const KxPath& path) {
  // Given a null buffer, realpath allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

namespace {

// Copies `from` into a new temporary file beside `to` (with `from`'s mode)
// and renames it over `to`. The temporary file is removed when anything
// fails, so `to` is either as it was or the whole copy. `op` names the
// calling operation in the failure text.
void CopyThenRename(const char* op, const KxPath& from, const KxPath& to) {
  const std::string what = from.GetPath() + " to " + to.GetPath();
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Fail(op, what, errno);
  // The mode comes from the open descriptor, so it belongs to the same file as the bytes even if
  // the name is switched meanwhile.
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int error = errno;
    ::close(in);
    Fail(op, what, error);
  }
  // Beside the target because rename cannot cross file systems. mkostemp fills in the six X in
  // place, so temp then holds the real name needed by rename and unlink.
  std::string temp = to.GetPath() + ".kxmoveXXXXXX";
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    int error = errno;
    ::close(in);
    Fail(op, what, error);
  }
  // Holds the first failure. The later steps are skipped once it is set, but both descriptors are
  // still closed.
  int error = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    error = WriteAll(out, buffer, static_cast<std::size_t>(n));
    if (error != 0) break;
  }
  // mkostemp creates the file with mode 0600, and fchmod is not subject to the umask, so the
  // result has exactly the source's bits.
  if (error == 0 && ::fchmod(out, st.st_mode & 07777) != 0) error = errno;
  // The bytes must be on disk before the name is switched; otherwise a crash after the rename
  // could leave the target name on incomplete data.
  if (error == 0 && ::fsync(out) != 0) error = errno;
  ::close(in);
  if (::close(out) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temp.c_str(), to.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    Fail(op, what, error);
  }
}

}  // namespace

void KxFileSystem::Move(const KxPath& from, const KxPath& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return;
  int error = errno;
  // EXDEV means the two paths are on different file systems, the one failure that copying can get
  // round.
  if (error == EXDEV) {
    CopyThenRename("Move", from, to);
    // The copy is already in place here. A source that has vanished meanwhile counts as removed;
    // any other failure throws while both names exist.
    if (::unlink(from.c_str()) != 0 && errno != ENOENT) Fail("Move", from.GetPath() + " to " + to.GetPath(), errno);
    return;
  }
  Fail("Move", from.GetPath() + " to " + to.GetPath(), error);
}

void KxFileSystem::CopyFile(const KxPath& source, const KxPath& destination) {
  CopyThenRename("CopyFile", source, destination);
}

void KxFileSystem::WriteFileAtomically(const KxPath& path, std::string_view data, mode_t mode) {
  WriteFileUnsynced(path, data, mode);
  // If this throws, the new file is already in place under its name and is not taken back.
  SyncDirectoryOf(path);
}

void KxFileSystem::WriteFileUnsynced(const KxPath& path, std::string_view data, mode_t mode) {
  std::string temp = path.GetPath() + ".tmpXXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) Fail("WriteFileAtomically", path.GetPath(), errno);
  int error = WriteAll(fd, data.data(), data.size());
  if (error == 0 && ::fchmod(fd, mode) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    Fail("WriteFileAtomically", path.GetPath(), error);
  }
}

KxFileSystem::DirectorySyncHook KxFileSystem::SetDirectorySyncHookForTests(DirectorySyncHook hook) {
  return g_directorySyncHook.exchange(hook);
}

void KxFileSystem::SyncDirectoryOf(const KxPath& path) {
  const std::string& text = path.GetPath();
  const std::size_t slash = text.rfind('/');
  // For example "a/b" gives "a", "/b" gives "/" and "b" gives ".".
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  if (const DirectorySyncHook hook = g_directorySyncHook.load()) {
    if (const int error = hook(directory)) Fail("SyncDirectoryOf", directory, error);
  }
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("SyncDirectoryOf", directory, errno);
  const int error = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (error != 0) Fail("SyncDirectoryOf", directory, error);
}

void KxFileSystem::CreateTempFile(KxPath& path) {
  // Works on a copy, so the caller's template is unchanged when the creation fails.
  std::string name = path.GetPath();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) Fail("CreateTempFile", path.GetPath(), errno);
  ::close(fd);
  path = KxPath(name);
}

void KxFileSystem::RemoveIfExists(const KxPath& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Fail("RemoveIfExists", path.GetPath(), errno);
}

void KxFileSystem::GetFilesInDirectory(const KxPath& dir, std::vector<KxPath>& names) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) Fail("GetFilesInDirectory", dir.GetPath(), errno);
  std::vector<KxPath> found;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) Fail("GetFilesInDirectory", dir.GetPath(), errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    found.emplace_back(std::string(e->d_name));
  }
  // Handed over only once the listing is complete, so a failure leaves the caller's vector as it
  // was.
  names.swap(found);
}

void KxFileSystem::Mkdir(const KxPath& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return;
  int error = errno;
  // mkdir reports EEXIST for a plain file too, so the path is checked. A directory already there
  // keeps its own mode.
  if (error == EEXIST && IsDir(path)) return;
  Fail("Mkdir", path.GetPath(), error);
}

std::string KxFileSystem::GetFileMD5RawDigest(const KxPath& path) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    throw KxFileException("GetFileMD5RawDigest " + path.GetPath() + ": digest not available");
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("GetFileMD5RawDigest", path.GetPath(), errno);
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(fd);
      Fail("GetFileMD5RawDigest", path.GetPath(), error);
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  // Built with an explicit length, because a raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

void KxFileSystem::ChangeMode(const KxPath& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) Fail("ChangeMode", path.GetPath(), errno);
}
