/*
 * Creates a token's random bytes, hashes them, and wipes them before their memory is released or
 * reused.
 */
#include "AuthToken.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "DBException.h"
#include "SecureEraseMemory.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

AuthToken& AuthToken::operator=(const AuthToken& o) {
  if (this != &o) {
    // Wiping comes before the copy because the assignment may free or overwrite the old buffer.
    // Without the self check above, a token assigned to itself would erase its own bytes.
    Wipe();
    m_bytes = o.m_bytes;
  }
  return *this;
}

AuthToken::~AuthToken() { Wipe(); }

void AuthToken::Wipe() {
  if (!m_bytes.empty()) SecureEraseMemory(m_bytes.data(), m_bytes.size());
}

std::string AuthToken::Digest() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(m_bytes.data(), m_bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw DBException("EVP_Digest failed");
  }
  static const char* d = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first: 0xA5 becomes "a5", and the 32 digest bytes give 64 characters.
    hex += d[md[i] >> 4];
    hex += d[md[i] & 15];
  }
  return hex;
}

AuthToken AuthToken::Generate(std::size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw DBException("RAND_bytes failed");
  return AuthToken(std::move(b));
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
