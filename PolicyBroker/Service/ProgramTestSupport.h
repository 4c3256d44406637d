#ifndef ARBITER_PROGRAMTESTSUPPORT_H
#define ARBITER_PROGRAMTESTSUPPORT_H

#include <string>

namespace arbitertest {

// What a run of the program gave.
struct RunResult {
  int exitCode = -1;  // the signal number + 128 when killed
  std::string out;
  std::string err;
};

// A temporary program directory holding a copy of Arbiter, an "Arbiter.cfg"
// (mode 0600) and the message catalog; removed with the object.
class ProgramDir {
 public:
  explicit ProgramDir(const std::string& cfg = "", bool withCatalog = true);
  ~ProgramDir();
  ProgramDir(const ProgramDir&) = delete;
  ProgramDir& operator=(const ProgramDir&) = delete;

  const std::string& path() const { return m_path; }
  // Runs "./Arbiter <args>" from another working directory.
  RunResult Run(const std::string& args) const;

 private:
  std::string m_path;
};

// Text of a whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace arbitertest

#endif
