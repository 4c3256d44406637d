/* DES block cipher (FIPS 46). Modes: 0 standard; 1 without the initial and
 * final permutations; 2 like 1 with des_setkey taking the expanded schedule
 * (16 x 8 six-bit values) instead of an 8-byte key. The tables and round
 * keys are process-wide: one user at a time. */
#ifndef KXDES_H
#define KXDES_H

#include "KxTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the tables; when they exist answers 0 and keeps the earlier mode.
 * -1 for an unknown mode or no memory. */
int des_init(int mode);
void des_setkey(const uint8_t* key);
void des_encrypt(uint8_t block[8]);
void des_decrypt(uint8_t block[8]);
/* Frees the tables and wipes the round keys. */
void des_done(void);

#ifdef __cplusplus
}
#endif

#endif
