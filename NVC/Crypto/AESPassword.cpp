/*
 * Encrypts and decrypts short texts with a raw AES key and carries the result as one Base64 line.
 * CBCEncrypt and CBCDecrypt both run through CBCCrypto, which checks the key, gets a vector (fresh
 * from CreateEncodedKey, or unpacked by Base64Decode), calls AESKey::aes_cbc and, when encrypting,
 * packs the parts with Base64Encode. Both directions use a vector field of K+1 bytes, and that
 * shared width is how Base64Decode finds the cipher text.
 */
#include "AESPassword.h"

#include <memory>

#include "KxBase64Decoder.h"
#include "KxLogger.h"
#include "RandomGenerator.h"

namespace kstr {
namespace Crypto {

namespace {

const kstr::diag::KxLogger& Logger() {
  static const kstr::diag::KxLogger logger("NVC.Crypto.AESPassword");
  return logger;
}

}  // namespace

AESPassword::AESPassword(const std::string& key, AESKey::KeySize keySize, unsigned char keyTag)
    : m_key(key), m_keySize(keySize), m_keyTag(keyTag) {}

std::size_t AESPassword::GetKeySize(AESKey::KeySize keySize) {
  switch (keySize) {
    case AESKey::AES128:
      return 128;
    case AESKey::AES192:
      return 192;
    case AESKey::AES256:
      return 256;
  }
  return 0;
}

std::string AESPassword::CBCEncrypt(const std::string& password) { return CBCCrypto(password, AESKey::Encrypt); }

std::string AESPassword::CBCDecrypt(const std::string& password) { return CBCCrypto(password, AESKey::Decrypt); }

std::string AESPassword::CBCCrypto(const std::string& password, AESKey::Mode m) {
  if (m_key.empty() || password.empty()) return std::string();
  const std::size_t k = KeyBytes();
  // Only the first K bytes are used, so a longer key is accepted and its tail ignored. With AES256
  // a key of 31 bytes stops here, before aes_cbc is told to read 32.
  if (m_key.size() < k) {
    DIAG_LOG(Logger(), kstr::diag::LV_ERROR,
             "Error 0: the key holds " << m_key.size() << " bytes, " << k << " are needed");
    return std::string();
  }

  std::string iv;
  std::string input;
  if (m == AESKey::Encrypt) {
    // The returned encoded text is dropped; the call is made only to fill iv.
    CreateEncodedKey(&iv, m_keySize, m_keyTag);
    input = password;
  } else {
    unsigned char tag = 0;
    input = Base64Decode(password, iv, tag);
    // A text made under a key with another tag is turned away before any decryption is tried.
    if (tag != m_keyTag) {
      DIAG_LOG(Logger(), kstr::diag::LV_WARN, "Mismatch between tag values in password and key.");
      return std::string();
    }
  }
  // The vector field always holds K+1 >= 17 bytes here, unless the size is
  // unknown (K = 0), which aes_cbc refuses before reading the vector.
  const unsigned char* ivBytes = reinterpret_cast<const unsigned char*>(iv.data());

  unsigned char* out = nullptr;
  unsigned long outLen = 0;
  const bool ok = AESKey::aes_cbc(m, m_keySize, reinterpret_cast<const unsigned char*>(input.data()),
                                  input.size(), reinterpret_cast<const unsigned char*>(m_key.data()), k,
                                  ivBytes, &out, &outLen);
  if (!ok) {
    DIAG_LOG(Logger(), kstr::diag::LV_ERROR,
             "Error " << 0 << (m == AESKey::Encrypt ? ": encryption failed!" : ": decryption failed!"));
    return std::string();
  }
  // Takes over the new[] array at once, so it is freed even if building the string throws.
  std::unique_ptr<unsigned char[]> owned(out);
  std::string result(reinterpret_cast<const char*>(owned.get()), outLen);
  if (m == AESKey::Decrypt) return result;
  return Base64Encode(result, iv);
}

std::string AESPassword::Base64Encode(const std::string& p, const std::string& aesIV) {
  if (p.empty()) return std::string();
  std::string bytes(1, static_cast<char>(m_keyTag));
  bytes += aesIV;
  bytes += p;
  return KxBase64Decoder::encode(bytes);
}

std::string AESPassword::Base64Decode(const std::string& p, std::string& aesIV, unsigned char& tagIV) {
  if (p.empty()) return std::string();
  const std::string decoded = KxBase64Decoder::decode(p);
  const std::size_t k = KeyBytes();
  tagIV = static_cast<unsigned char>(decoded.at(0));
  // With AES128, k is 16: byte 0 is the tag, bytes 1 to 17 are the vector field and the cipher
  // text starts at 18. Exactly 18 bytes give an empty result; with 17 the last substr throws.
  aesIV = decoded.substr(1, k + 1);
  return decoded.substr(k + 2);
}

std::string AESPassword::CreateEncodedKey(std::string* key, AESKey::KeySize keySize, unsigned char keyTag) {
  const std::size_t k = GetKeySize(keySize) / 8;
  RandomGenerator random;
  std::string bytes(1, static_cast<char>(keyTag));
  for (std::size_t i = 0; i < k; ++i) bytes.push_back(static_cast<char>(random()));
  if (key != nullptr) {
    key->resize(k + 1);
    // Copies from offset 1 to leave out the tag, which belongs only to the encoded form.
    key->replace(0, k, bytes, 1, k);
  }
  return KxBase64Decoder::encode(bytes);
}

bool AESPassword::ParseEncodedKey(std::string& key, unsigned char& tag, const std::string& source) {
  const std::string decoded = KxBase64Decoder::decode(source);
  // at() throws on an empty text, so substr(1) below is in range; a lone tag byte gives an empty
  // key and false.
  tag = static_cast<unsigned char>(decoded.at(0));
  key = decoded.substr(1);
  return !key.empty();
}

}  // namespace Crypto
}  // namespace kstr
