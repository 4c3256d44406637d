#ifndef KSTR_STDIOFILE_H
#define KSTR_STDIOFILE_H

#include <cstdio>
#include <string>

namespace kstr {

// Sole holder of one open stdio file. The constructor opens `path` with
// fopen's `mode` ("rb", "wb", ...) and throws kstr::SysException("fopen",
// errno) when that fails. The destructor closes the file; call Close() first
// where a failed close (unwritten data) must be seen. Move-only.
class StdIOFile {
 public:
  StdIOFile(const char* path, const char* mode);
  StdIOFile(const std::string& path, const char* mode) : StdIOFile(path.c_str(), mode) {}
  ~StdIOFile();
  StdIOFile(StdIOFile&& other) noexcept;
  StdIOFile& operator=(StdIOFile&& other) noexcept;
  StdIOFile(const StdIOFile&) = delete;
  StdIOFile& operator=(const StdIOFile&) = delete;

  // The open stream; null after Close().
  std::FILE* Get() const { return m_file; }
  // Closes now; throws kstr::SysException("fclose", errno) when buffered
  // data could not be written. Closing twice does nothing.
  void Close();

 private:
  std::FILE* m_file;
};

}  // namespace kstr

#endif
