#ifndef RULEDESK_RESTTESTSUPPORT_H
#define RULEDESK_RESTTESTSUPPORT_H

// Shared by the REST tests: curl over HTTPS against a test CA, and the
// stored form of a password.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ClearPassword.h"
#include "CurlRequest.h"
#include "HttpServer.h"
#include "PasswordHash.h"
#include "TempCwd.h"
#include "TestCa.h"

namespace resttest {

// A stored password form with few iterations (the check is the same).
inline kstr::Password Stored(const std::string& clear, unsigned iterations = 1000) {
  return kstr::MakePassword(
      kstr::PolicyBroker::PolicyDB::PasswordHash::Make(kstr::MakePassword(clear), iterations));
}

// Curl against 127.0.0.1:`port` over HTTPS (trusting the test CA) or HTTP.
class Client {
 public:
  Client(const std::string& dir, std::uint16_t port, const std::string& caFile)
      : m_dir(dir), m_port(port), m_ca(caFile) {}

  kxtest::CurlAnswer Call(const std::string& method, const std::string& pathAndQuery, const std::string& userPass,
                          const std::string& body = "", bool hasBody = false) const {
    std::vector<std::string> args;
    if (method == "HEAD") {
      args = {"-I"};
    } else {
      args = {"-X", method};
    }
    if (!m_ca.empty()) {
      args.push_back("--cacert");
      args.push_back(m_ca);
    }
    if (!userPass.empty()) {
      args.push_back("-u");
      args.push_back(userPass);
    }
    if (hasBody || !body.empty()) {
      args.push_back("--data-binary");
      if (body.size() > 1000) {  // past what one program argument may hold
        const std::string file = m_dir + "/body." + std::to_string(reinterpret_cast<std::uintptr_t>(&body));
        kxtest::WriteFile(file, body);
        args.push_back("@" + file);
      } else {
        args.push_back(body);
      }
    }
    return kxtest::Curl(m_dir, Url(pathAndQuery), args);
  }
  std::string Url(const std::string& pathAndQuery) const {
    return std::string(m_ca.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(m_port) + pathAndQuery;
  }

 private:
  std::string m_dir;
  std::uint16_t m_port;
  std::string m_ca;
};

}  // namespace resttest

#endif
