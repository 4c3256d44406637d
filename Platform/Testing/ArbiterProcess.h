#ifndef KXTEST_ARBITERPROCESS_H
#define KXTEST_ARBITERPROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PortReservation.h"

namespace kxtest {

// The policy broker as a child process in console mode, from a temporary
// program directory holding a copy of the program, the plug-ins named (from
// the program's folder), its message catalog and an "Arbiter.cfg" (0600)
// with `port` and `databaseSection` (the lines under [database]). Its
// standard output and error go to files in that directory; debug records
// are logged. `port` 0: a free port, held for the object's life so that no
// other process takes it between runs (the broker binds beside the hold);
// Port() names it. The destructor kills a running broker and removes the
// directory. Use from the test's thread.
class ArbiterProcess {
 public:
  ArbiterProcess(const std::string& program, const std::string& catalog, std::uint16_t port,
                 const std::string& databaseSection, const std::vector<std::string>& plugins);
  ~ArbiterProcess();
  ArbiterProcess(const ArbiterProcess&) = delete;
  ArbiterProcess& operator=(const ArbiterProcess&) = delete;

  const std::string& Directory() const { return m_dir; }
  std::uint16_t Port() const { return m_port; }
  // The running broker's process id (-1 when none), for signals such as
  // SIGSTOP.
  pid_t Pid() const { return m_pid; }
  // Starts the broker and waits until it listens; false when it did not.
  bool Start(int waitMs = 60000);
  // Sends `sig` and waits; the exit code (128 + signal when killed).
  int Stop(int sig = 15);
  // Sends `sig` without waiting (SIGSTOP, SIGCONT); false when none runs.
  bool Signal(int sig);
  // Whether the broker still runs (a broker that ended is reaped).
  bool Running();
  // Everything the broker wrote to its standard error (its log), every run.
  std::string Log() const;
  // Writes the certificates of the broker's key stores as PEM to `path`.
  bool ExportTrustFile(const std::string& path) const;

 private:
  std::optional<PortReservation> m_reserved;
  std::string m_dir;
  std::uint16_t m_port;
  pid_t m_pid = -1;
};

}  // namespace kxtest

#endif
