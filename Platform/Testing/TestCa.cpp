/*
 * Builds a short-lived certificate chain by running openssl step by step in one fresh directory.
 * The steps depend on each other: the curve file serves both key requests, and the CA key and
 * certificate must exist before the server request is signed.
 */
#include "TestCa.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "Subprocess.h"
#include "TempCwd.h"

namespace kxtest {

namespace {

void Openssl(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  // After the insert above, args[1] is the openssl subcommand, which the message names.
  if (RunProgram(args, dir + "/openssl.log") != 0) {
    throw std::runtime_error("openssl " + args[1] + " failed; see " + dir + "/openssl.log");
  }
}

}  // namespace

TestCa::TestCa() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kxca.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("TestCa: mkdtemp failed");
  m_dir = pattern;
  m_caCert = m_dir + "/ca.pem";
  m_serverCert = m_dir + "/server.pem";
  m_serverKey = m_dir + "/server.key";
  // A constructor that throws gets no destructor call, so the directory has to be removed here.
  try {
    const std::string ec = "ec:" + m_dir + "/curve.pem";
    Openssl(m_dir, {"ecparam", "-name", "prime256v1", "-out", m_dir + "/curve.pem"});
    Openssl(m_dir, {"req", "-x509", "-newkey", ec, "-nodes", "-keyout", m_dir + "/ca.key", "-out", m_caCert, "-days",
                    "2", "-subj", "/CN=Test CA"});
    Openssl(m_dir, {"req", "-newkey", ec, "-nodes", "-keyout", m_serverKey, "-out", m_dir + "/server.csr", "-subj",
                    "/CN=localhost"});
    // The names go in at signing time through -extfile; the request itself carries only the
    // subject.
    WriteFile(m_dir + "/ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    Openssl(m_dir, {"x509", "-req", "-in", m_dir + "/server.csr", "-CA", m_caCert, "-CAkey", m_dir + "/ca.key",
                    "-CAcreateserial", "-out", m_serverCert, "-days", "2", "-extfile", m_dir + "/ext.cnf"});
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
    throw;
  }
}

TestCa::~TestCa() {
  std::error_code ignored;
  std::filesystem::remove_all(m_dir, ignored);
}

}  // namespace kxtest
