#ifndef KXTEST_POSTGRESCLUSTER_H
#define KXTEST_POSTGRESCLUSTER_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "PortReservation.h"

namespace kxtest {

// A real PostgreSQL server for tests (the programs of `pg_config --bindir`):
// initdb into a temporary directory, its Unix socket there, listening on
// 127.0.0.1 at a free port with scram-sha-256. It holds a role with a
// random password and the database "kxpolicy" owned by that role; a password
// file (0600) names them, and SetClientEnvironment points libpq at them
// (PGUSER, PGPASSFILE, PGCONNECT_TIMEOUT). The server runs as the test's user, or as the
// account "postgres" when the test runs as root (the server refuses root).
// Destruction stops the server and removes the directory.
//
// One cluster serves a whole test binary: Shared() starts it at first use
// and stops it at exit. The server is a child of the thread that starts it
// and gets SIGQUIT when that thread ends, so a test process that is killed
// leaves no server behind: start and stop it from the main thread. Not
// thread-safe.
class PostgresCluster {
 public:
  // The process's cluster, started on first call; null when no server can
  // run here (Why() says why; tests skip with it).
  static PostgresCluster* Shared();
  static const std::string& Why();

  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  const std::string& Host() const { return m_host; }  // "127.0.0.1"
  std::uint16_t Port() const { return m_port; }
  const std::string& User() const { return m_user; }
  const std::string& PasswordFile() const { return m_passFile; }
  // The superuser's connection for client programs (createuser, createdb):
  // the socket directory (PGHOST) and the role (PGUSER); no password.
  const std::string& SocketDirectory() const { return m_dir; }
  const std::string& SuperuserName() const { return m_superuser; }
  bool Running() const { return m_running; }
  // Sets PGUSER and PGPASSFILE for this process and its children, and
  // PGCONNECT_TIMEOUT to 120 s (the broker's 10 s may not cover a loaded machine).
  void SetClientEnvironment() const;

  // Runs `sql` as the superuser over the socket, in database `database`;
  // returns the first column of the first row ("" when none). Throws
  // std::runtime_error with the server's message on failure.
  std::string Superuser(const std::string& sql, const std::string& database = "kxpolicy") const;
  // Empties "kxpolicy" (its public schema made anew, owned by the role).
  void ResetDatabase() const;
  void DropDatabase() const;
  void CreateDatabase() const;
  // Stops (fast shutdown, waited for) or starts the server on the same port
  // and data. The port stays reserved while the server is stopped, so a
  // client meanwhile is refused and the restart finds its port free.
  void Stop();
  void Start();

 private:
  PostgresCluster() = default;
  void Init();
  int RunAsServerUser(const std::string& command) const;

  std::string m_bin;
  std::string m_dir;
  std::string m_host = "127.0.0.1";
  kxtest::PortReservation m_reserved;  // the cluster's port, for its lifetime
  std::uint16_t m_port = 0;
  std::string m_user = "kxtest";
  std::string m_superuser = "kxsuper";
  std::string m_passFile;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  bool m_asOther = false;
  bool m_running = false;
  pid_t m_pid = -1;
};

}  // namespace kxtest

#endif
