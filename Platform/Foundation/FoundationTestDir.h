#ifndef FOUNDATIONTESTDIR_H
#define FOUNDATIONTESTDIR_H

// Test-only: a fresh directory under $TMPDIR, removed with its content when
// the object dies. Does not change the working directory.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

class FoundationTestDir {
 public:
  FoundationTestDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kxbase-XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    m_path = templ;
  }
  ~FoundationTestDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  FoundationTestDir(const FoundationTestDir&) = delete;
  FoundationTestDir& operator=(const FoundationTestDir&) = delete;

  // The absolute path of `name` inside the directory.
  std::string operator()(const std::string& name) const { return m_path + "/" + name; }
  const std::string& Path() const { return m_path; }

  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(m_path + "/" + name, std::ios::binary) << content;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(m_path + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string m_path;
};

#endif
