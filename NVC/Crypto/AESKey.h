#ifndef KSTR_CRYPTO_AESKEY_H
#define KSTR_CRYPTO_AESKEY_H

#include <openssl/types.h>

namespace kstr {
namespace Crypto {

// An AES key derived from key material, transforming data in OFB mode, and a
// one-shot AES-CBC routine. One thread at a time (the contexts carry the
// key stream).
class AESKey {
 public:
  enum Mode : int { Encrypt = 0, Decrypt = 1 };
  // Fixed underlying type: callers may pass values outside the list.
  enum KeySize : int { AES128 = 0, AES192 = 1, AES256 = 2 };

  // Derives key and vector from [first, last) with EVP_BytesToKey (AES-OFB of
  // the size, SHA-1, the 8-byte salt at `salt`, 5 iterations). Throws
  // Exception on failure.
  AESKey(const unsigned char* first, const unsigned char* last, KeySize tp, unsigned int* salt);
  // The same with the library salt (see SetLibrarySalt).
  AESKey(const unsigned char* first, const unsigned char* last, KeySize tp);
  ~AESKey();
  AESKey(const AESKey&) = delete;
  AESKey& operator=(const AESKey&) = delete;

  // The 8-byte salt of the three-argument constructor; a setting whose
  // default is the library's built-in value. Set it before keys are made.
  static void SetLibrarySalt(const unsigned int salt[2]);

  // Transforms *len bytes from in into out and sets *len to the count
  // written; each call continues its direction's key stream.
  void OFB(const unsigned char* in, unsigned char* out, int* len, Mode m);

  // One-shot AES-CBC with PKCS#7 padding. aes_key_len must be 16, 24 or 32
  // for AES128, AES192, AES256. On success *out_aes_buffer is a new array
  // (free with delete[]) of in_aes_len + 16 bytes and *out_aes_len the count
  // written. On failure returns false, *out_aes_buffer is null when it had
  // been set; never throws.
  static bool aes_cbc(Mode m, KeySize tp, const unsigned char* in_aes_buffer, unsigned long in_aes_len,
                      const unsigned char* aes_key, unsigned long aes_key_len, const unsigned char* aes_iv,
                      unsigned char** out_aes_buffer, unsigned long* out_aes_len);

 private:
  void Setup(const unsigned char* first, const unsigned char* last, const unsigned int* salt);

  EVP_CIPHER_CTX* m_encCtx;
  EVP_CIPHER_CTX* m_decCtx;
  KeySize m_keySize;
};

}  // namespace Crypto
}  // namespace kstr

#endif
