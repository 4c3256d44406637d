#ifndef KSTR_CRYPTO_AESPASSWORD_H
#define KSTR_CRYPTO_AESPASSWORD_H

#include <cstddef>
#include <string>

#include "AESKey.h"

namespace kstr {
namespace Crypto {

// Protects short secrets: AES-CBC under a raw key (its first K bytes, K =
// 16, 24 or 32 by key size) with a fresh random vector per text. An
// encrypted text is the one-line Base64 of: tag byte, K random bytes (the
// first 16 are the vector), a zero byte, the cipher text. An encoded key is
// the Base64 of the tag and K random bytes. Not changed by its operations;
// may be shared for reading.
class AESPassword {
 public:
  AESPassword(const std::string& key, AESKey::KeySize keySize, unsigned char keyTag);

  // 128, 192 or 256 (bits); 0 for a value outside the enumeration.
  static std::size_t GetKeySize(AESKey::KeySize keySize);

  // "" on every failure (empty key or input, key shorter than K, tag
  // mismatch, cipher failure), which is logged. A decryption input too short
  // for the format throws std::out_of_range.
  std::string CBCEncrypt(const std::string& password);
  std::string CBCDecrypt(const std::string& password);
  std::string CBCCrypto(const std::string& password, AESKey::Mode m);

  // "" for empty p; otherwise the Base64 of tag, aesIV and p.
  std::string Base64Encode(const std::string& p, const std::string& aesIV);
  // "" for empty p (aesIV and tagIV unchanged); otherwise sets tagIV and
  // aesIV (K+1 bytes) and returns the bytes after them. Text that decodes to
  // fewer than K+2 bytes throws std::out_of_range.
  std::string Base64Decode(const std::string& p, std::string& aesIV, unsigned char& tagIV);

  // A new random key: when key is not null it receives the K random bytes
  // followed by one zero byte. Returns the encoded key.
  static std::string CreateEncodedKey(std::string* key, AESKey::KeySize keySize, unsigned char keyTag);
  // tag = first decoded byte, key = the rest; true when key is not empty.
  // A source that decodes to nothing throws std::out_of_range.
  static bool ParseEncodedKey(std::string& key, unsigned char& tag, const std::string& source);

 private:
  std::size_t KeyBytes() const { return GetKeySize(m_keySize) / 8; }

  std::string m_key;
  AESKey::KeySize m_keySize;
  unsigned char m_keyTag;
};

}  // namespace Crypto
}  // namespace kstr

#endif
