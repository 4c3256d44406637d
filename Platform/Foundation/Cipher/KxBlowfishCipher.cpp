// The only user of OpenSSL's low-level Blowfish calls, which OpenSSL 3 keeps
// for compatibility.
#define OPENSSL_API_COMPAT 10100
#define OPENSSL_SUPPRESS_DEPRECATED

#include "KxBlowfishCipher.h"

#include <openssl/blowfish.h>

#include <string>

#include "KxException.h"
#include "SecureEraseMemory.h"

// Defined here so that users of the header do not need the OpenSSL headers.
struct KxBlowfishCipher::Schedule {
  BF_KEY key;
};

KxBlowfishCipher::KxBlowfishCipher(const unsigned char* key, std::size_t length)
    : m_schedule(std::make_unique<Schedule>()) {
  // Checked before the key is set, because BF_set_key would silently use just the first 72 bytes
  // of a longer key. The bound also keeps the cast to int exact.
  if (key == nullptr || length == 0 || length > kMaxKeyLength) {
    throw KxException("KxBlowfishCipher: key length must be 1 to 72 bytes, got " + std::to_string(length));
  }
  BF_set_key(&m_schedule->key, static_cast<int>(length), key);
}

// The body runs before m_schedule is released, so the key is wiped while its memory is still
// owned.
KxBlowfishCipher::~KxBlowfishCipher() { kstr::SecureEraseMemory(&m_schedule->key, sizeof m_schedule->key); }

void KxBlowfishCipher::Encrypt(unsigned char* block) const {
  BF_ecb_encrypt(block, block, &m_schedule->key, BF_ENCRYPT);
}

void KxBlowfishCipher::Decrypt(unsigned char* block) const {
  BF_ecb_encrypt(block, block, &m_schedule->key, BF_DECRYPT);
}

void KxBlowfishCipher::EncryptBuffer(unsigned char* data, std::size_t length) const {
  // For 20 bytes this handles the blocks at 0 and 8 and stops, as 16 + 8 > 20.
  for (std::size_t i = 0; i + kBlockSize <= length; i += kBlockSize) Encrypt(data + i);
}

void KxBlowfishCipher::DecryptBuffer(unsigned char* data, std::size_t length) const {
  for (std::size_t i = 0; i + kBlockSize <= length; i += kBlockSize) Decrypt(data + i);
}
