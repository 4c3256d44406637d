#include "AuthToken.h"

#include <openssl/rand.h>

#include "DBException.h"
#include "SecureEraseMemory.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

AuthToken& AuthToken::operator=(const AuthToken& o) {
  if (this != &o) {
    Wipe();
    m_bytes = o.m_bytes;
  }
  return *this;
}

AuthToken::~AuthToken() { Wipe(); }

void AuthToken::Wipe() {
  if (!m_bytes.empty()) SecureEraseMemory(m_bytes.data(), m_bytes.size());
}

AuthToken AuthToken::Generate(std::size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw DBException("RAND_bytes failed");
  return AuthToken(std::move(b));
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
