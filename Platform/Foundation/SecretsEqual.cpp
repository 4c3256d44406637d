/*
 * Compares two byte ranges through OpenSSL's CRYPTO_memcmp, where 0 means equal.
 */
#include "SecretsEqual.h"

#include <openssl/crypto.h>

namespace kstr {

bool SecretsEqual(const void* a, const void* b, std::size_t size) { return CRYPTO_memcmp(a, b, size) == 0; }

}  // namespace kstr
