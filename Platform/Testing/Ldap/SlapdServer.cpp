/*
 * Runs a private slapd on loopback ports for tests. Start prepares a temporary directory with
 * certificates, schema, configuration and a database filled by slapadd, then launches the server
 * and waits until an admin bind succeeds. Stop and Restart work on the same directory and ports,
 * so data changed in between is kept. A positive m_pid marks a child still to be reaped, and the
 * methods reset it to -1 once that is done. Failures in starting up leave their reason in m_error.
 */
#include "SlapdServer.h"

#include <ldap.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "DirectoryFixture.h"
#include "Subprocess.h"
#include "TempCwd.h"

namespace kxtest {

namespace {

const char* const kModuleDir = "/usr/lib/ldap";
const char* const kSchemaDir = "/etc/ldap/schema";

// A file that cannot be opened reads as an empty string, so an error message built from a missing
// log just ends after its colon.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

SlapdServer::SlapdServer() = default;

SlapdServer::~SlapdServer() {
  // The server has to be down before its files are removed, as it still uses the database until it
  // exits.
  Stop();
  if (!m_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
}

// Returns the first missing requirement, or an empty string when the checks pass.
std::string SlapdServer::Unavailable() {
  if (FindProgram("slapd").empty()) return "slapd is not installed (scripts/install-deps)";
  if (FindProgram("slapadd").empty()) return "slapadd is not installed (scripts/install-deps)";
  if (::access((std::string(kModuleDir) + "/back_mdb.so").c_str(), R_OK) != 0) return "slapd has no back_mdb module";
  if (FindProgram("openssl").empty()) return "openssl is not installed";
  return "";
}

bool SlapdServer::Start(const std::string& ldif) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X characters in place, so it needs a
  // writable buffer.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kxslapd.XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    m_error = "mkdtemp failed";
    return false;
  }
  // Set only once the directory exists, so after a failed mkdtemp the destructor has nothing to
  // remove.
  m_dir = pattern;
  try {
    m_ca = std::make_unique<TestCa>();
  } catch (const std::exception& e) {
    m_error = e.what();
    return false;
  }
  std::filesystem::create_directory(m_dir + "/db");
  WriteFile(m_dir + "/directory.schema", DirectorySchema());
  // The empty DN addresses the root DSE, which gains an attribute that directory.schema defines.
  WriteFile(m_dir + "/rootdse.ldif", std::string("dn:\nrootDomainNamingContext: ") + kFixtureSuffix + "\n");
  std::ostringstream conf;
  // slapd reads this top down. directory.schema follows inetorgperson.schema because its user
  // class derives from inetOrgPerson, and comes before rootDSE, which uses its attribute. The
  // lines after "database mdb" apply to that database.
  conf << "include " << kSchemaDir << "/core.schema\n"
       << "include " << kSchemaDir << "/cosine.schema\n"
       << "include " << kSchemaDir << "/inetorgperson.schema\n"
       << "include " << m_dir << "/directory.schema\n"
       << "pidfile " << m_dir << "/slapd.pid\n"
       << "argsfile " << m_dir << "/slapd.args\n"
       << "modulepath " << kModuleDir << "\n"
       << "moduleload back_mdb\n"
       << "rootDSE " << m_dir << "/rootdse.ldif\n"
       << "TLSCACertificateFile " << m_ca->CaCertFile() << "\n"
       << "TLSCertificateFile " << m_ca->ServerCertFile() << "\n"
       << "TLSCertificateKeyFile " << m_ca->ServerKeyFile() << "\n"
       << "sizelimit unlimited\n"
       << "database mdb\n"
       << "maxsize 268435456\n"
       << "suffix \"" << kFixtureSuffix << "\"\n"
       << "rootdn \"" << kFixtureAdminDn << "\"\n"
       << "rootpw " << kFixturePassword << "\n"
       << "directory " << m_dir << "/db\n"
       << "index objectClass eq\n";
  WriteFile(m_dir + "/slapd.conf", conf.str());
  WriteFile(m_dir + "/fixture.ldif", ldif);
  // Fills the database offline, so this has to finish before slapd is launched on it.
  if (RunProgram({FindProgram("slapadd"), "-q", "-f", m_dir + "/slapd.conf", "-l", m_dir + "/fixture.ldif"},
                 m_dir + "/slapadd.log") != 0) {
    m_error = "slapadd failed: " + ReadFile(m_dir + "/slapadd.log");
    return false;
  }
  // Held for this object's life: slapd (SO_REUSEADDR) binds beside the holds,
  // no other process takes the ports before it binds or between restarts.
  m_port = m_plainHold.Port();
  m_tlsPort = m_tlsHold.Port();
  if (m_port == 0 || m_tlsPort == 0) {
    m_error = "no free port for slapd";
    return false;
  }
  if (Launch()) return true;
  if (m_error.empty()) m_error = "slapd did not start";
  return false;
}

bool SlapdServer::Launch() {
  const std::string urls =
      "ldap://127.0.0.1:" + std::to_string(m_port) + "/ ldaps://127.0.0.1:" + std::to_string(m_tlsPort) + "/";
  // -d keeps slapd in the foreground, so its pid is ours to stop.
  m_pid =
      StartProgram({FindProgram("slapd"), "-f", m_dir + "/slapd.conf", "-h", urls, "-d", "0"}, m_dir + "/slapd.log");
  if (m_pid <= 0) {
    m_error = "slapd could not be started";
    return false;
  }
  // On failure the child has either exited, so m_pid is -1 and Stop does nothing, or is running
  // without answering, and Stop ends it.
  if (WaitForBind()) return true;
  m_error = "slapd did not answer: " + ReadFile(m_dir + "/slapd.log");
  Stop();
  return false;
}

// Tries up to 300 times with 50 ms pauses, so about 15 seconds plus the time the binds take.
bool SlapdServer::WaitForBind() {
  const std::string url = "ldap://127.0.0.1:" + std::to_string(m_port);
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    // Checked before each attempt, so a slapd that exits early, say over a bad configuration, ends
    // the wait at once. waitpid has then reaped it, and the pid must not be signalled again.
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return false;
    }
    LDAP* ld = nullptr;
    // ldap_initialize does not contact the server; the bind below is the real test.
    if (ldap_initialize(&ld, url.c_str()) == LDAP_SUCCESS) {
      // slapd refuses version 2 binds by default.
      int version = LDAP_VERSION3;
      ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
      berval cred{static_cast<ber_len_t>(std::strlen(kFixturePassword)), const_cast<char*>(kFixturePassword)};
      const int rc = ldap_sasl_bind_s(ld, kFixtureAdminDn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
      // Needed after a failed bind as well, because it frees the handle.
      ldap_unbind_ext_s(ld, nullptr, nullptr);
      if (rc == LDAP_SUCCESS) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Gives slapd 200 * 25 ms = 5 seconds to close its database after SIGTERM before killing it. Does
// nothing when no child is recorded, so repeated calls are harmless.
void SlapdServer::Stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(m_pid, SIGKILL);
  // SIGKILL cannot be ignored, so this wait ends and leaves no zombie.
  WaitProgram(m_pid);
  m_pid = -1;
}

// Relaunches with the files and ports of an earlier successful Start, retrying up to 50 times.
bool SlapdServer::Restart() {
  if (m_pid > 0) return true;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (Launch()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Binds as the admin and returns true only if ldapmodify exits with 0. It stops at the first
// failing record, and changes made before that stay. Calls share file names, so they must not
// overlap.
bool SlapdServer::Modify(const std::string& ldif) {
  WriteFile(m_dir + "/modify.ldif", ldif);
  return RunProgram({FindProgram("ldapmodify"), "-x", "-H", "ldap://127.0.0.1:" + std::to_string(m_port), "-D",
                     kFixtureAdminDn, "-w", kFixturePassword, "-f", m_dir + "/modify.ldif"},
                    m_dir + "/modify.log") == 0;
}

}  // namespace kxtest
