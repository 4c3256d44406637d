/*
 * Unmasks a password into a private buffer for OpenSSL and erases it on destruction.
 */
#include "PlainPassword.h"

#include "SecureEraseMemory.h"

namespace kstr {
namespace Crypto {

PlainPassword::PlainPassword(const kstr::Password& password)
    : m_buffer(password.size() + 1, '\0'), m_used(password.size()) {
  const kstr::Password::Xor& x = password.GetXor();
  for (std::size_t i = 0; i < password.size(); ++i) m_buffer[i] = x.Stamp(password[i], i);
}

PlainPassword::~PlainPassword() {
  kstr::SecureEraseMemory(m_buffer.data(), m_used);
  kstr::SecureEraseMemory(m_buffer.data(), m_buffer.size());
}

}  // namespace Crypto
}  // namespace kstr
