#ifndef KXEXCEPTION_H
#define KXEXCEPTION_H

#include <exception>
#include <string>
#include <utility>

// Base of the Kx* exceptions: a message returned by what().
class KxException : public std::exception {
 public:
  KxException() = default;
  explicit KxException(std::string text) : m_text(std::move(text)) {}
  ~KxException() override = default;
  const char* what() const noexcept override { return m_text.c_str(); }
  const std::string& GetText() const { return m_text; }

 protected:
  std::string m_text;
};

// A file could not be opened, read, written or moved. Error(): the
// system's error number (ENOSPC, EROFS, ...) when a system call failed, 0
// otherwise.
class KxFileException : public KxException {
 public:
  explicit KxFileException(std::string text, int error = 0) : KxException(std::move(text)), m_error(error) {}
  int Error() const { return m_error; }

 private:
  int m_error;
};

// A stream read came up short or a device failed under a stream.
class KxStreamException : public KxException {
 public:
  using KxException::KxException;
};

#endif
