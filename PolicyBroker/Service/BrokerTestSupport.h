#ifndef ARBITER_BROKERTESTSUPPORT_H
#define ARBITER_BROKERTESTSUPPORT_H

// Helpers of the broker's serving tests (curl and openssl s_client runs).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Password.h"
#include "SqlDatastore.h"
#include "SqliteConnection.h"

namespace brokertest {

// Runs `cmd` through the shell; its standard output and error.
inline std::string ShellOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Two upper-case hexadecimal digits per byte, as ns:data carries them.
template <class Bytes>
std::string HexText(const Bytes& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Creates the SQL store at `path` with one user, in a child process: the
// test process itself then uses SQLite only through the broker's plug-in.
inline bool SeedUser(const std::string& path, const std::string& name, const kstr::Password& password) {
  const pid_t pid = fork();
  if (pid == 0) {
    {
      kstr::PolicyBroker::PolicyDB::SqlDatastore seed(
          std::make_unique<kstr::PolicyBroker::PolicyDB::SqliteConnection>(path));
      seed.SetHashIterations(1000);
      seed.AddUser(name, password);
    }
    _exit(0);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace brokertest

#endif
