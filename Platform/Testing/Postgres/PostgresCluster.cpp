/*
 * Runs a private PostgreSQL server for tests. Shared() creates the cluster on first use: Init
 * locates the binaries, runs initdb in a temporary directory, appends its settings, starts the
 * server, creates the role and database, and exports the client environment. The server is a
 * direct child process that Start and Stop control, and administration goes through Superuser over
 * the Unix socket in that directory. When the test runs as root, the child processes switch to the
 * postgres account.
 */
#include "PostgresCluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "SystemRandom.h"

namespace kxtest {

namespace {

namespace fs = std::filesystem;

std::string& Reason() {
  static std::string reason;
  return reason;
}

// Returns the command's standard output without trailing newlines and spaces. A command that
// cannot run gives "", which Init treats as no installation found.
std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Letters and digits only: safe in a password file and in SQL quotes.
std::string RandomWord(std::size_t length) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string word(length, 'a');
  std::string bytes(length, '\0');
  kstr::FillSystemRandom(bytes.data(), length);
  for (std::size_t i = 0; i < length; ++i) {
    // sizeof counts the terminating null, so the divisor is 62. A byte of 200 gives 200 % 62 = 14,
    // the letter 'o'.
    word[i] = kAlphabet[static_cast<unsigned char>(bytes[i]) % (sizeof kAlphabet - 1)];
  }
  return word;
}

// A function-local static, so the cluster is destroyed at normal process exit, which stops the
// server and removes its directory.
std::unique_ptr<PostgresCluster>& SharedSlot() {
  static std::unique_ptr<PostgresCluster> cluster;
  return cluster;
}

}  // namespace

PostgresCluster* PostgresCluster::Shared() {
  // A failed attempt is remembered as well: later calls return null at once instead of running
  // initdb again, and Why() keeps the reason.
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::unique_ptr<PostgresCluster> cluster(new PostgresCluster());
    try {
      cluster->Init();
      // Published only after Init has finished, so callers get either a working server or null.
      SharedSlot() = std::move(cluster);
    } catch (const std::exception& e) {
      Reason() = std::string("no PostgreSQL test server: ") + e.what();
    }
  }
  return SharedSlot().get();
}

const std::string& PostgresCluster::Why() { return Reason(); }

// Runs a shell command in m_dir and returns its exit status, or -1 if a signal ended it. 126 means
// that the account or directory could not be changed, 127 that the shell could not be executed.
int PostgresCluster::RunAsServerUser(const std::string& command) const {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (m_asOther && (::setgid(m_gid) != 0 || ::setuid(m_uid) != 0)) _exit(126);
    if (::chdir(m_dir.c_str()) != 0) _exit(126);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // _exit skips the exit handlers and static destructors that the child copied from the test
    // process.
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PostgresCluster::Init() {
  m_bin = CommandOutput("pg_config --bindir 2>/dev/null");
  if (m_bin.empty() || !fs::exists(m_bin + "/initdb")) throw std::runtime_error("pg_config --bindir has no initdb");
  // PostgreSQL refuses to run as root, so another account is needed then.
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) throw std::runtime_error("running as root and no account \"postgres\"");
    m_uid = pw->pw_uid;
    m_gid = pw->pw_gid;
    m_asOther = true;
  }
  // The account postgres must reach the directory: a TMPDIR under root's
  // home would not do, so it lives under /tmp then.
  const fs::path base = m_asOther ? fs::path("/tmp") : fs::temp_directory_path();
  // mkdtemp replaces the X's in place, so templ holds the real name afterwards.
  std::string templ = (base / "kxpgXXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  m_dir = templ;
  if (m_asOther && ::chown(m_dir.c_str(), m_uid, m_gid) != 0) throw std::runtime_error("chown failed");
  ::chmod(m_dir.c_str(), 0755);  // the socket must be reachable by the test
  const std::string superPassword = RandomWord(24);
  const std::string password = RandomWord(24);
  {
    // The temporary stream closes at the end of the statement, so the password is on file before
    // initdb reads it.
    std::ofstream(m_dir + "/su.pw") << superPassword << "\n";
    if (m_asOther && ::chown((m_dir + "/su.pw").c_str(), m_uid, m_gid) != 0) throw std::runtime_error("chown failed");
    ::chmod((m_dir + "/su.pw").c_str(), 0600);
  }
  // File names are relative because RunAsServerUser changes to m_dir first. TCP connections need a
  // password (scram-sha-256), while trust on the local socket lets Superuser connect without one.
  if (RunAsServerUser("'" + m_bin + "/initdb' -D data -U " + m_superuser +
                      " --pwfile=su.pw -A scram-sha-256 --auth-local=trust -E UTF8 --no-sync >initdb.log 2>&1") != 0) {
    throw std::runtime_error("initdb failed (see " + m_dir + "/initdb.log)");
  }
  ::unlink((m_dir + "/su.pw").c_str());
  // m_reserved goes on holding the port. The server can bind beside it because it sets
  // SO_REUSEADDR, and a restart finds the same port still available.
  m_port = m_reserved.Port();
  if (m_port == 0) throw std::runtime_error("no free port");
  {
    // Appended, since the last value given for a setting wins over those initdb wrote. Turning
    // fsync and its companions off gives up crash durability for speed, which suits data that is
    // thrown away.
    std::ofstream conf(m_dir + "/data/postgresql.conf", std::ios::app);
    conf << "listen_addresses = '127.0.0.1'\nport = " << m_port << "\nunix_socket_directories = '" << m_dir
         << "'\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\nmax_connections = 60\n"
            "shared_buffers = 16MB\nlogging_collector = off\n";
  }
  Start();
  // Sent to the "postgres" database because kxpolicy does not exist yet. The role has to come
  // first, as CreateDatabase names it as the owner.
  Superuser("CREATE ROLE " + m_user + " LOGIN PASSWORD '" + password + "'", "postgres");
  CreateDatabase();
  // The client's password file lives beside the test, not the server.
  m_passFile = m_dir + "/client.pgpass";
  {
    std::ofstream pass(m_passFile);
    // libpq's password file format is host:port:database:user:password; the * matches every
    // database.
    pass << m_host << ":" << m_port << ":*:" << m_user << ":" << password << "\n";
  }
  ::chmod(m_passFile.c_str(), 0600);
  SetClientEnvironment();
}

PostgresCluster::~PostgresCluster() {
  if (m_running) Stop();
  if (!m_dir.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }
}

void PostgresCluster::Start() {
  if (m_running) return;
  // Read before the fork so that the child can compare it with getppid(): if the parent died
  // before prctl took effect, no signal would ever come.
  const pid_t parent = ::getpid();
  const std::string program = m_bin + "/postgres";
  const std::string log = m_dir + "/server.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The account must change before prctl below, since Linux clears the parent-death signal when
    // the effective user or group changes.
    if (m_asOther && (::setgid(m_gid) != 0 || ::setuid(m_uid) != 0)) _exit(126);
    // A test process that dies (killed, timed out) takes its server along
    // (immediate shutdown) instead of leaving it running.
    if (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent) _exit(126);
    if (::chdir(m_dir.c_str()) != 0) _exit(126);
    // O_APPEND keeps the output of earlier starts when the server is started again.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) _exit(126);
    ::execl(program.c_str(), "postgres", "-D", "data", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  m_pid = pid;
  const std::string port = std::to_string(m_port);
  const char* keys[] = {"host", "port", "dbname", "user", "connect_timeout", nullptr};
  // libpq takes a host that begins with a slash as the directory of a Unix socket.
  const char* values[] = {m_dir.c_str(), port.c_str(), "postgres", m_superuser.c_str(), "2", nullptr};
  for (int i = 0; i < 1200; ++i) {  // up to 60 s
    // A ping succeeds only when the server accepts connections; a process that merely exists may
    // still be starting up. m_running is set here and not at the fork for that reason.
    if (PQpingParams(keys, values, 0) == PQPING_OK) {
      m_running = true;
      return;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    ::usleep(50000);
  }
  ::kill(pid, SIGQUIT);
  ::waitpid(pid, nullptr, 0);
  m_pid = -1;
  throw std::runtime_error("the server did not start (see " + log + ")");
}

void PostgresCluster::Stop() {
  if (!m_running) return;
  ::kill(m_pid, SIGINT);  // fast shutdown; it ends once the data is written
  // Waits until the server has really exited, retrying when a signal interrupts, so that the
  // directory can be removed or the data opened by a new server.
  while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
  m_running = false;
}

void PostgresCluster::SetClientEnvironment() const {
  ::setenv("PGUSER", m_user.c_str(), 1);
  ::setenv("PGPASSFILE", m_passFile.c_str(), 1);
  // A first connection after a restart may wait long for the server's
  // backend on a loaded machine; a refused one still fails at once.
  ::setenv("PGCONNECT_TIMEOUT", "120", 1);
}

// Opens a connection for this one call, runs `sql` and returns the first column of the first row.
// The result is "" when there are no rows or the value is NULL; a failed connection or statement
// throws.
std::string PostgresCluster::Superuser(const std::string& sql, const std::string& database) const {
  const std::string port = std::to_string(m_port);
  const char* keys[] = {"host", "port", "dbname", "user", nullptr};
  const char* values[] = {m_dir.c_str(), port.c_str(), database.c_str(), m_superuser.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string text = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("superuser connection failed: " + text);
  }
  // An empty processor keeps notices, such as those from DROP ... CASCADE, out of the test's
  // output, where libpq would print them by default.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  PGresult* result = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  std::string value;
  if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && PQnfields(result) > 0) value = PQgetvalue(result, 0, 0);
  // Copied before PQfinish, which frees the connection that owns the message.
  const std::string text = PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error(sql + ": " + text);
  return value;
}

void PostgresCluster::ResetDatabase() const {
  // Both statements travel in one PQexec string and so form one transaction: if the second fails,
  // the old schema is still there.
  Superuser("DROP SCHEMA public CASCADE; CREATE SCHEMA public AUTHORIZATION " + m_user);
}

// Connects to "postgres" because a database cannot be dropped from a session of its own. FORCE
// ends sessions still open on it, and IF EXISTS lets a repeated call succeed.
void PostgresCluster::DropDatabase() const { Superuser("DROP DATABASE IF EXISTS kxpolicy WITH (FORCE)", "postgres"); }

void PostgresCluster::CreateDatabase() const {
  // Sent alone, as CREATE DATABASE cannot run inside a transaction block. It throws if kxpolicy
  // exists, so after Init a DropDatabase has to come first.
  Superuser("CREATE DATABASE kxpolicy OWNER " + m_user, "postgres");
}

}  // namespace kxtest
