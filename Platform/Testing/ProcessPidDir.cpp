// Compiled into every test program: before any test runs, KX_PID_DIR names a
// fresh directory of this process, so the pid files of the programs and
// service objects a test starts never touch the machine-wide defaults, and
// tests run beside each other (or beside a running system) do not collide.
// A KX_PID_DIR already set (a parent test program's) is kept. The directory
// is removed at exit.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct ProcessPidDir {
  std::string made;
  ProcessPidDir() {
    const char* set = ::getenv("KX_PID_DIR");
    if (set != nullptr && *set != '\0') return;
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kxtest-pid.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    made = pattern;
    ::setenv("KX_PID_DIR", made.c_str(), 1);
  }
  ~ProcessPidDir() {
    if (made.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  }
};

const ProcessPidDir g_processPidDir;

}  // namespace
