/*
 * Expands a Blowfish key once on construction and reuses that schedule for each block.
 */
#include "BFKey.h"

#include <openssl/crypto.h>

#include <cstring>

#include "Init.h"

namespace kstr {
namespace Crypto {

BFKey::BFKey(const unsigned char* first, const unsigned char* last) {
  Init::Ensure();
  std::memset(&m_key, 0, sizeof m_key);
  BF_set_key(&m_key, static_cast<int>(last - first), first);
}

// A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not.
BFKey::~BFKey() { OPENSSL_cleanse(&m_key, sizeof m_key); }

void BFKey::ECB(const unsigned char* in, unsigned char* out, Mode mode) const {
  BF_ecb_encrypt(in, out, &m_key, mode);
}

}  // namespace Crypto
}  // namespace kstr
