#ifndef KXTEST_TESTCA_H
#define KXTEST_TESTCA_H

#include <string>

namespace kxtest {

// A throw-away certificate authority and one server certificate for
// 127.0.0.1 and localhost, made with the openssl program in a temporary
// directory that the destructor removes. Throws std::runtime_error when the
// files cannot be made (no openssl program, for one).
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& CaCertFile() const { return m_caCert; }
  const std::string& ServerCertFile() const { return m_serverCert; }
  const std::string& ServerKeyFile() const { return m_serverKey; }
  const std::string& Directory() const { return m_dir; }

 private:
  std::string m_dir;
  std::string m_caCert;
  std::string m_serverCert;
  std::string m_serverKey;
};

}  // namespace kxtest

#endif
