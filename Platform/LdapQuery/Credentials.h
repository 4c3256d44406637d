#ifndef KSTR_AUTHHELPER_CREDENTIALS_H
#define KSTR_AUTHHELPER_CREDENTIALS_H

#include <string>

#include "Password.h"

namespace kstr {
namespace AuthHelper {

// A bind identity: a DN (or empty for an anonymous bind) and its secret.
// A plain value; the password stays masked.
struct Credentials {
  Credentials() = default;
  Credentials(const std::string& userName, const kstr::Password& password)
      : m_UserName(userName), m_Password(password) {}

  std::string m_UserName;
  kstr::Password m_Password;
};

}  // namespace AuthHelper
}  // namespace kstr

#endif
