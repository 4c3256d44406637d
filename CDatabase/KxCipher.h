/* Blowfish in independent 8-byte blocks (ECB), each half read most
 * significant byte first. The key schedule lives on the heap. */
#ifndef KXCIPHER_H
#define KXCIPHER_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxCipher_ {
  uint16_t m_initialized;
  void* m_ctx;
} KxCipher;

/* Sets up the key schedule unless already set up; 5 when memory is short,
 * 85 for a key of 0 or more than 72 bytes. */
KX_ERROR_CODE KxCipherInit(KxCipher* cipher, const uint8_t* key, uint32_t length);
void KxCipherDestroy(KxCipher* cipher);
void KxCipherEncrypt(KxCipher* cipher, uint8_t* block);
void KxCipherDecrypt(KxCipher* cipher, uint8_t* block);
/* Every 8-byte block below `length`, in place. */
void KxCipherEncryptBlock(KxCipher* cipher, uint8_t* buffer, uint32_t length);
void KxCipherDecryptBlock(KxCipher* cipher, uint8_t* buffer, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
