/*
 * Builds a Password from plain text, and turns one back into plain bytes that are erased with the
 * ClearPassword holding them.
 */
#include "ClearPassword.h"

#include "SecureEraseMemory.h"

namespace kstr {

Password MakePassword(std::string_view plain) {
  Password p;
  for (char c : plain) p.append(c);
  return p;
}

namespace PolicyBroker {
namespace PolicyDB {

// The vector gets its full size at once; growing it would leave plain bytes in freed buffers that
// the destructor cannot reach.
ClearPassword::ClearPassword(const Password& password) : m_bytes(password.size()) {
  const Password::Xor& x = password.GetXor();
  for (std::size_t i = 0; i < password.size(); ++i) {
    // Stamp is given the index too, so each character is converted for its own position.
    m_bytes[i] = static_cast<unsigned char>(x.Stamp(password[i], i));
  }
}

ClearPassword::~ClearPassword() {
  if (!m_bytes.empty()) SecureEraseMemory(m_bytes.data(), m_bytes.size());
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
