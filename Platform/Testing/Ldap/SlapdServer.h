#ifndef KXTEST_SLAPDSERVER_H
#define KXTEST_SLAPDSERVER_H

#include <sys/types.h>

#include <memory>
#include <string>

#include "PortReservation.h"
#include "TestCa.h"

namespace kxtest {

// Debian's slapd as a real LDAP server on loopback, for one test suite: a
// generated slapd.conf in a temporary directory (back_mdb, the core, cosine
// and inetorgperson schemas and the directory-like schema, a rootDSE naming
// the suffix, TLS with a TestCa certificate), the fixture loaded with
// slapadd, plain and TLS listeners on free ephemeral ports held for the
// object's life. Start() returns once a bind works; the destructor stops
// slapd by its pid and removes the directory. Not thread-safe; one per suite.
class SlapdServer {
 public:
  SlapdServer();
  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  // Why slapd cannot run here ("" when it can): for GTEST_SKIP.
  static std::string Unavailable();

  // Writes the configuration, loads `ldif` and starts slapd. False (with
  // Error()) when it could not be started.
  bool Start(const std::string& ldif);
  // Stops slapd (it may be started again with Restart).
  void Stop();
  // Starts the stopped slapd again on the same ports and data.
  bool Restart();

  // Applies LDIF change records (changetype add/modify/delete) as the admin.
  bool Modify(const std::string& ldif);

  unsigned short Port() const { return m_port; }
  unsigned short TlsPort() const { return m_tlsPort; }
  const std::string& Error() const { return m_error; }
  const TestCa& Ca() const { return *m_ca; }
  bool Running() const { return m_pid > 0; }

 private:
  bool Launch();
  bool WaitForBind();

  PortReservation m_plainHold, m_tlsHold;
  std::string m_dir;
  std::unique_ptr<TestCa> m_ca;
  unsigned short m_port = 0;
  unsigned short m_tlsPort = 0;
  pid_t m_pid = -1;
  std::string m_error;
};

}  // namespace kxtest

#endif
