#include "KxFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "KxException.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& path, int error) {
  throw KxFileException(std::string("KxFileSystem::") + what + ": " + path + ": " + std::strerror(error));
}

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

std::string KxFileSystem::GetCanonicalPath(const KxPath& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

namespace {

// Copies `from` into a new temporary file beside `to` and renames it over
// `to`. The temporary file is removed when anything fails.
void CopyThenRename(const KxPath& from, const KxPath& to) {
  const std::string what = from.GetPath() + " to " + to.GetPath();
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Fail("Move", what, errno);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int error = errno;
    ::close(in);
    Fail("Move", what, error);
  }
  std::string temp = to.GetPath() + ".kxmoveXXXXXX";
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    int error = errno;
    ::close(in);
    Fail("Move", what, error);
  }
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
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = errno;
        break;
      }
      done += w;
    }
    if (error != 0) break;
  }
  if (error == 0 && ::fchmod(out, st.st_mode & 07777) != 0) error = errno;
  if (error == 0 && ::fsync(out) != 0) error = errno;
  ::close(in);
  if (::close(out) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temp.c_str(), to.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    Fail("Move", what, error);
  }
  if (::unlink(from.c_str()) != 0 && errno != ENOENT) Fail("Move", what, errno);
}

}  // namespace

void KxFileSystem::Move(const KxPath& from, const KxPath& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return;
  int error = errno;
  if (error == EXDEV) {
    CopyThenRename(from, to);
    return;
  }
  Fail("Move", from.GetPath() + " to " + to.GetPath(), error);
}

void KxFileSystem::CreateTempFile(KxPath& path) {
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
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) Fail("GetFilesInDirectory", dir.GetPath(), errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    found.emplace_back(std::string(e->d_name));
  }
  names.swap(found);
}

void KxFileSystem::Mkdir(const KxPath& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return;
  int error = errno;
  if (error == EEXIST && IsDir(path)) return;
  Fail("Mkdir", path.GetPath(), error);
}
