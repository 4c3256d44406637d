/*
 * Moves the process into a new temporary directory and back, and writes the text and ini files a
 * test needs there.
 */
#include "TempCwd.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace kxtest {
namespace {

std::string CurrentDirectory() {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::current_path(ec);
  if (ec) throw std::runtime_error("TempCwd: cannot read the working directory: " + ec.message());
  return p.string();
}

// Errors are dropped because this runs in the destructor and while another error is being
// reported.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

TempCwd::TempCwd() : m_previous(CurrentDirectory()) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kxtest.XXXXXX";
  // mkdtemp() replaces the X characters in place, so it needs a writable, zero-terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    throw std::runtime_error("TempCwd: mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  m_path = buf.data();
  if (::chdir(m_path.c_str()) != 0) {
    const int e = errno;
    // The destructor does not run when the constructor throws, so the directory is removed here,
    // after errno was saved.
    RemoveTree(m_path);
    throw std::runtime_error("TempCwd: chdir " + m_path + ": " + std::strerror(e));
  }
}

TempCwd::~TempCwd() {
  if (::chdir(m_previous.c_str()) != 0) {
    // The old directory went away; leave the tree at least.
    (void)::chdir("/");
  }
  RemoveTree(m_path);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check, so that an error in writing out buffered data is noticed too.
  out.close();
  if (!out) throw std::runtime_error("WriteFile: cannot write " + path);
}

// The text is built completely and written once. Names and values are not escaped, so a line break
// in a value would start a new line.
void WriteIni(const std::string& path, const IniSections& sections) {
  std::string text;
  for (const auto& section : sections) {
    if (!section.first.empty()) text += "[" + section.first + "]\n";
    for (const auto& kv : section.second) text += kv.first + "=" + kv.second + "\n";
  }
  WriteFile(path, text);
}

}  // namespace kxtest
