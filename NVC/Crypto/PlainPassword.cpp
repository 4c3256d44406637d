#include "PlainPassword.h"

#include <openssl/crypto.h>

namespace kstr {
namespace Crypto {

PlainPassword::PlainPassword(const std::string& password) : m_buffer(password.size() + 1, '\0') {
  for (std::size_t i = 0; i < password.size(); ++i) m_buffer[i] = password[i];
}

PlainPassword::~PlainPassword() { OPENSSL_cleanse(m_buffer.data(), m_buffer.size()); }

}  // namespace Crypto
}  // namespace kstr
