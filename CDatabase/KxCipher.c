/* OpenSSL 3 keeps BF_* behind the 1.1 compatibility level; the EVP "BF-ECB"
 * cipher would need the legacy provider loaded. */
#define OPENSSL_API_COMPAT 10100
#include "KxCipher.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include "KxMemory.h"

KX_ERROR_CODE KxCipherInit(KxCipher* cipher, const uint8_t* key, uint32_t length) {
  if (cipher == NULL || key == NULL) return KX_ERROR_NULL_POINTER;
  /* A second call keeps the first key schedule and ignores the new key; changing keys needs
     KxCipherDestroy first. */
  if (cipher->m_initialized) return KX_ERROR_SUCCESS;
  if (length == 0 || length > 72) return KX_ERROR_INVALID_PARAMETER;
  BF_KEY* ctx = (BF_KEY*)KxMallocHeapO(sizeof(BF_KEY));
  if (ctx == NULL) return KX_ERROR_FAILED_ALLOCATION;
  BF_set_key(ctx, (int)length, key);
  cipher->m_ctx = ctx;
  cipher->m_initialized = 1;
  return KX_ERROR_SUCCESS;
}

void KxCipherDestroy(KxCipher* cipher) {
  if (cipher == NULL || !cipher->m_initialized) return;
  /* The schedule is derived from the key, so it is wiped before the memory is given back; a plain
     memset just before a free could be optimised away. */
  OPENSSL_cleanse(cipher->m_ctx, sizeof(BF_KEY));
  KxFreeHeapO(cipher->m_ctx);
  cipher->m_ctx = NULL;
  cipher->m_initialized = 0;
}

/* Needs a successful KxCipherInit, because m_ctx is used unchecked. */
void KxCipherEncrypt(KxCipher* cipher, uint8_t* block) {
  BF_ecb_encrypt(block, block, (const BF_KEY*)cipher->m_ctx, BF_ENCRYPT);
}

void KxCipherDecrypt(KxCipher* cipher, uint8_t* block) {
  BF_ecb_encrypt(block, block, (const BF_KEY*)cipher->m_ctx, BF_DECRYPT);
}

/* Bytes after the last whole block stay as they are: a length of 20 handles offsets 0 and 8 and
   leaves bytes 16 to 19 in the clear. */
void KxCipherEncryptBlock(KxCipher* cipher, uint8_t* buffer, uint32_t length) {
  for (uint32_t i = 0; i + 8 <= length; i += 8) KxCipherEncrypt(cipher, buffer + i);
}

void KxCipherDecryptBlock(KxCipher* cipher, uint8_t* buffer, uint32_t length) {
  for (uint32_t i = 0; i + 8 <= length; i += 8) KxCipherDecrypt(cipher, buffer + i);
}
