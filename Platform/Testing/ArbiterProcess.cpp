/*
 * Runs the broker as a child process from a private temporary directory. The constructor fills
 * that directory and settles the port, Start() forks and then polls the child's output and port,
 * and Stop() signals the child and collects its exit status. m_pid ties these together: it is
 * above 0 while there is a child still to be reaped, and whichever method reaps it sets it back to
 * -1, so that no later signal goes to a stale process id.
 */
#include "ArbiterProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "WaitFor.h"

namespace kxtest {
namespace arbiter_process {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so Start() can poll out.txt before the child
// has created it.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

bool Accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace arbiter_process

ArbiterProcess::ArbiterProcess(const std::string& program, const std::string& catalog, std::uint16_t port,
                               const std::string& databaseSection, const std::vector<std::string>& plugins)
    : m_port(port) {
  if (m_port == 0) m_port = m_reserved.emplace().Port();
  namespace fs = arbiter_process::fs;
  std::string templ = (fs::temp_directory_path() / "arbiterXXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  m_dir = templ;
  fs::copy_file(program, m_dir + "/Arbiter");
  const fs::path bin = fs::path(program).parent_path();
  for (const std::string& p : plugins) {
    // "libX.so" or "libX.so=libY.so": a plug-in under another name.
    const std::size_t eq = p.find('=');
    // With "libX.so=libY.so" eq is 7: characters 0 to 6 name the source and those from 8 on the
    // target. Without "=" the whole string is both names.
    const std::string from = eq == std::string::npos ? p : p.substr(0, eq);
    const std::string to = eq == std::string::npos ? p : p.substr(eq + 1);
    fs::copy_file(bin / from, m_dir + "/" + to);
  }
  fs::create_directory(m_dir + "/i18n");
  fs::copy_file(catalog, m_dir + "/i18n/" + fs::path(catalog).filename().string());
  const std::string cfg = m_dir + "/Arbiter.cfg";
  std::ofstream(cfg) << "[general]\nlisten_port = " << m_port << "\n[database]\n" << databaseSection
                     << "\n[replication]\nversion_check = false\nsync_check = false\nupgrade_check = false\n";
  ::chmod(cfg.c_str(), 0600);
}

ArbiterProcess::~ArbiterProcess() {
  // Stop() also waits, so the broker has ended before its directory is removed.
  if (m_pid > 0) Stop(SIGKILL);
  std::error_code ignored;
  arbiter_process::fs::remove_all(m_dir, ignored);
}

bool ArbiterProcess::Start(int waitMs) {
  if (m_pid > 0) return true;
  const std::string out = m_dir + "/out.txt";
  std::remove(out.c_str());  // the last run's "Listening" must not count
  const pid_t pid = fork();
  // The child leaves by _exit on failure, so that the parent's buffered output and static
  // destructors are not run a second time in the copy.
  if (pid == 0) {
    if (chdir("/") != 0) _exit(127);
    setenv("LD_LIBRARY_PATH", m_dir.c_str(), 1);
    setenv("KX_LOG_LEVEL", "10000", 1);
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen((m_dir + "/err.txt").c_str(), "a", stderr)) {
      _exit(127);
    }
    const std::string program = m_dir + "/Arbiter";
    execl(program.c_str(), program.c_str(), "-c", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return false;
  m_pid = pid;
  // The wait also ends early when the child has exited; m_pid is then -1, which turns the result
  // into false below.
  const bool listening = WaitFor(
      [&] {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
          m_pid = -1;
          return true;
        }
        // "Listening" comes just before the sockets are bound: also wait
        // until the port takes a connection.
        return arbiter_process::FileText(out).find("Listening\n") != std::string::npos &&
               arbiter_process::Accepts(m_port);
      },
      waitMs);
  return listening && m_pid > 0;
}

int ArbiterProcess::Stop(int sig) {
  if (m_pid <= 0) return -1;
  kill(m_pid, sig);
  int status = 0;
  waitpid(m_pid, &status, 0);
  m_pid = -1;
  // A broker that exits with 0 gives 0; one killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The m_pid test matters: kill() with -1 would signal every process the user may signal.
bool ArbiterProcess::Signal(int sig) { return m_pid > 0 && kill(m_pid, sig) == 0; }

bool ArbiterProcess::Running() {
  if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == m_pid) m_pid = -1;
  return m_pid > 0;
}

std::string ArbiterProcess::Log() const { return arbiter_process::FileText(m_dir + "/err.txt"); }

bool ArbiterProcess::ExportTrustFile(const std::string& path) const {
  std::string pem;
  for (const char* store : {"Arbiter.p12", "ArbiterRSA.p12"}) {
    const std::string part = path + ".part";
    const std::string cmd = "openssl pkcs12 -in '" + m_dir + "/" + store + "' -nokeys -passin pass: -out '" + part +
                            "' >/dev/null 2>&1";
    // Both stores must convert; the first failure returns before `path` is written.
    if (std::system(cmd.c_str()) != 0) return false;
    pem += arbiter_process::FileText(part);
    std::remove(part.c_str());
  }
  std::ofstream(path) << pem;
  return pem.find("BEGIN CERTIFICATE") != std::string::npos;
}

}  // namespace kxtest
