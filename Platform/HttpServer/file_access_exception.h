#ifndef KX_HTTPSERVER_FILE_ACCESS_EXCEPTION_H
#define KX_HTTPSERVER_FILE_ACCESS_EXCEPTION_H

#include <stdexcept>
#include <string>

namespace httpserver {

// A key or certificate file that cannot be read; what() names the file.
class file_access_exception : public std::runtime_error {
 public:
  explicit file_access_exception(const std::string& file)
      : std::runtime_error("Unable to open file: " + file), m_file(file) {}
  const std::string& file() const { return m_file; }

 private:
  std::string m_file;
};

}  // namespace httpserver

#endif
