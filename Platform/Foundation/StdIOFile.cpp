/*
 * Opens, moves and closes one stdio stream, with null in m_file meaning that nothing is held.
 * Moves leave null in the source, so a stream has one closer.
 */
#include "StdIOFile.h"

#include <cerrno>
#include <utility>

#include "BasicException.h"

namespace kstr {

StdIOFile::StdIOFile(const char* path, const char* mode) : m_file(std::fopen(path, mode)) {
  if (m_file == nullptr) throw SysException("fopen", errno);
}

StdIOFile::~StdIOFile() {
  if (m_file != nullptr) std::fclose(m_file);
}

StdIOFile::StdIOFile(StdIOFile&& other) noexcept : m_file(std::exchange(other.m_file, nullptr)) {}

StdIOFile& StdIOFile::operator=(StdIOFile&& other) noexcept {
  if (this != &other) {
    if (m_file != nullptr) std::fclose(m_file);
    m_file = std::exchange(other.m_file, nullptr);
  }
  return *this;
}

void StdIOFile::Close() {
  // Emptied before fclose, because the stream is gone even when fclose fails and the destructor
  // must not close it again.
  std::FILE* f = std::exchange(m_file, nullptr);
  if (f != nullptr && std::fclose(f) != 0) throw SysException("fclose", errno);
}

}  // namespace kstr
