/* The default database key: the key of the enciphered database format used
 * when no key file is configured. One copy only, shared by the platform's
 * KxEncryptionKey and the URL-database library, so the two cannot drift.
 * Beside it the default 8-byte DES key of the downloaded chunked files,
 * shared by the URL-database library and the generator's wrapper.
 * Plain C, no other content. */
#ifndef KXDEFAULTDBKEY_H
#define KXDEFAULTDBKEY_H

static const unsigned char kx_default_db_key[16] = {0x5b, 0x91, 0x3e, 0xc7, 0x0a, 0x64, 0xd2, 0x1f,
                                                    0x88, 0x36, 0xe5, 0x4c, 0xb0, 0x7d, 0x19, 0xa3};

static const unsigned char kx_default_des_key[8] = {0x6e, 0x21, 0xc4, 0x9a, 0x37, 0xf0, 0x58, 0xbd};

#endif
