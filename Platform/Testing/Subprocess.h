#ifndef KXTEST_SUBPROCESS_H
#define KXTEST_SUBPROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kxtest {

// Starts `args[0]` (a path, or a name looked up in PATH) with its standard
// output and error appended to `logPath` ("" keeps the test's own), and no
// signal blocked whatever the calling thread blocks. Returns the pid, or -1
// when it could not be started.
pid_t StartProgram(const std::vector<std::string>& args, const std::string& logPath = "");

// Waits for `pid` and returns its exit code (-1 when it did not exit).
int WaitProgram(pid_t pid);

// StartProgram and WaitProgram.
int RunProgram(const std::vector<std::string>& args, const std::string& logPath = "");

// Whether an executable of that name is found in PATH or in /usr/sbin.
std::string FindProgram(const std::string& name);

}  // namespace kxtest

#endif
