/*
 * Offers AES in two forms. An AESKey derives a key and IV from the caller's bytes and a salt, then
 * keeps one running OFB context per direction; aes_cbc uses none of that state and converts a
 * whole buffer with a key and IV supplied by the caller.
 */
#include "AESKey.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ErrorStackCleanup.h"
#include "Init.h"

namespace kstr {
namespace Crypto {

namespace {

unsigned int s_librarySalt[2] = {0x3a5c9e71u, 0xd2468b0fu};

const EVP_CIPHER* OfbCipher(AESKey::KeySize tp) {
  switch (tp) {
    case AESKey::AES192:
      return EVP_aes_192_ofb();
    case AESKey::AES256:
      return EVP_aes_256_ofb();
    default:
      return EVP_aes_128_ofb();
  }
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

// Affects keys built afterwards with the constructor that takes no salt; existing keys have
// already derived theirs.
void AESKey::SetLibrarySalt(const unsigned int salt[2]) {
  s_librarySalt[0] = salt[0];
  s_librarySalt[1] = salt[1];
}

AESKey::AESKey(const unsigned char* first, const unsigned char* last, KeySize tp, unsigned int* salt)
    : m_encCtx(nullptr), m_decCtx(nullptr), m_keySize(tp) {
  Setup(first, last, salt);
}

AESKey::AESKey(const unsigned char* first, const unsigned char* last, KeySize tp)
    : m_encCtx(nullptr), m_decCtx(nullptr), m_keySize(tp) {
  Setup(first, last, s_librarySalt);
}

void AESKey::Setup(const unsigned char* first, const unsigned char* last, const unsigned int* salt) {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  const EVP_CIPHER* cipher = OfbCipher(m_keySize);
  unsigned char salt8[8];
  // Copies the two ints in the machine's byte order, so salt must point to 8 readable bytes. On a
  // little-endian machine 0x3a5c9e71 becomes 71 9e 5c 3a.
  std::memcpy(salt8, salt, sizeof salt8);
  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  // Digest, count and salt all shape the result: changing one makes data encrypted earlier
  // unreadable.
  Test(EVP_BytesToKey(cipher, EVP_sha1(), salt8, first, static_cast<int>(last - first), 5, key, iv));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> enc(Test(EVP_CIPHER_CTX_new()));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> dec(Test(EVP_CIPHER_CTX_new()));
  // The outcome is kept in ok so that key and iv are wiped before a failure is raised.
  const bool ok = EVP_EncryptInit_ex(enc.get(), cipher, nullptr, key, iv) == 1 &&
                  EVP_DecryptInit_ex(dec.get(), cipher, nullptr, key, iv) == 1;
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  if (!ok) Exception::ThrowFromLastError();
  // Ownership moves to the members only now; until here the smart pointers free both contexts if a
  // step throws.
  m_encCtx = enc.release();
  m_decCtx = dec.release();
}

AESKey::~AESKey() {
  EVP_CIPHER_CTX_free(m_encCtx);
  EVP_CIPHER_CTX_free(m_decCtx);
}

// Each call continues the keystream of its direction, so data must be decrypted in the order it
// was encrypted, though the pieces may differ: 5 and 11 bytes encrypted can be decrypted as one
// 16. *len is the input size going in and the output size coming out.
void AESKey::OFB(const unsigned char* in, unsigned char* out, int* len, Mode m) {
  ErrorStackCleanup cleanup;
  if (m == Encrypt) {
    Test(EVP_EncryptUpdate(m_encCtx, out, len, in, *len));
  } else {
    Test(EVP_DecryptUpdate(m_decCtx, out, len, in, *len));
  }
}

// On success the caller owns *out_aes_buffer and must free it with delete[].
bool AESKey::aes_cbc(Mode m, KeySize tp, const unsigned char* in_aes_buffer, unsigned long in_aes_len,
                     const unsigned char* aes_key, unsigned long aes_key_len, const unsigned char* aes_iv,
                     unsigned char** out_aes_buffer, unsigned long* out_aes_len) {
  const EVP_CIPHER* cipher = nullptr;
  unsigned long wantKeyLen = 16;
  switch (tp) {
    case AES192:
      cipher = EVP_aes_192_cbc();
      wantKeyLen = 24;
      break;
    case AES256:
      cipher = EVP_aes_256_cbc();
      wantKeyLen = 32;
      break;
    default:
      cipher = EVP_aes_128_cbc();
      break;
  }
  // EVP takes int lengths, and the margin of 16 leaves room for padding. This return leaves the
  // output arguments untouched.
  if (aes_key_len != wantKeyLen || in_aes_len > static_cast<unsigned long>(INT_MAX - 16)) return false;

  ErrorStackCleanup cleanup;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // Padding adds 1 to 16 bytes when encrypting: 20 bytes become 32, and 16 also become 32.
  const std::size_t outSize = in_aes_len + 16;
  std::unique_ptr<unsigned char[]> out(new unsigned char[outSize]());
  int n1 = 0;
  int n2 = 0;
  const bool ok = ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, aes_key, aes_iv, m == Encrypt ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), out.get(), &n1, in_aes_buffer, static_cast<int>(in_aes_len)) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), out.get() + n1, &n2) == 1;
  if (!ok) {
    std::puts("[aes_cbc] Error: EVP function failed");
    *out_aes_buffer = nullptr;
    return false;
  }
  *out_aes_len = static_cast<unsigned long>(n1 + n2);
  *out_aes_buffer = out.release();
  return true;
}

}  // namespace Crypto
}  // namespace kstr
