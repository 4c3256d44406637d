#ifndef KSTR_PROCESS_H
#define KSTR_PROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "owning_ptr.h"

namespace kstr {

// A child program started from an argument vector, never through a shell.
class Process {
 public:
  class Arguments {
   public:
    void AddArg(const std::string& arg) { m_args.push_back(arg); }
    const std::vector<std::string>& Get() const { return m_args; }
   private:
    std::vector<std::string> m_args;
  };

  // How the child ended (waitpid's status word).
  class Status {
   public:
    explicit Status(int raw) : m_raw(raw) {}
    bool IsNormal() const;
    // The exit code of a normal end; 255 for any other end.
    std::uint8_t GetNormalCode() const;
   private:
    int m_raw;
  };

  typedef void Callback(void* context);

  // Starts `path` with `args` (argv[0] is `path`). The callback, when given,
  // runs in the parent once the child exists. A program that cannot be
  // started raises SysException("posix_spawn", error).
  static owning_ptr<Process> Create(const std::string& path, const Arguments& args, Callback* callback,
                                    void* context);
  // Waits for the child's end (SysException "waitpid" on failure).
  Status DoWait();
  // Waits for a child that was never waited for, so none is left behind.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t GetPid() const { return m_pid; }

 private:
  explicit Process(pid_t pid) : m_pid(pid) {}
  pid_t m_pid;
  bool m_waited = false;
};

}  // namespace kstr

#endif
