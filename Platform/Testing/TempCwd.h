#ifndef KXTEST_TEMPCWD_H
#define KXTEST_TEMPCWD_H

#include <string>
#include <utility>
#include <vector>

namespace kxtest {

// A fresh directory under $TMPDIR (or /tmp) made the working directory while
// the object lives. The destructor restores the previous working directory
// and removes the whole tree. The working directory is process-wide: use one
// at a time, from the test's thread. Throws std::runtime_error when the
// directory cannot be made or entered.
class TempCwd {
 public:
  TempCwd();
  ~TempCwd();
  TempCwd(const TempCwd&) = delete;
  TempCwd& operator=(const TempCwd&) = delete;

  // Absolute path of the temporary directory.
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  std::string m_previous;
};

// Writes `text` to `path` (replacing it). Throws std::runtime_error on failure.
void WriteFile(const std::string& path, const std::string& text);

typedef std::vector<std::pair<std::string, std::string>> IniEntries;
typedef std::vector<std::pair<std::string, IniEntries>> IniSections;

// Writes an ini file: each section as "[name]" followed by "key=value" lines,
// in the order given. A section named "" writes its entries without a header.
void WriteIni(const std::string& path, const IniSections& sections);

}  // namespace kxtest

#endif
