#ifndef KSTR_CRYPTO_BFKEY_H
#define KSTR_CRYPTO_BFKEY_H

#include <openssl/blowfish.h>

namespace kstr {
namespace Crypto {

// A Blowfish key schedule transforming single 8-byte blocks. Not changed by
// its use; may be shared for reading.
class BFKey {
 public:
  enum Mode { Encrypt = 1, Decrypt = 0 };

  // Builds the schedule from the key bytes [first, last).
  BFKey(const unsigned char* first, const unsigned char* last);
  ~BFKey();

  // One 8-byte block from in to out.
  void ECB(const unsigned char* in, unsigned char* out, Mode mode) const;

 private:
  BF_KEY m_key;
};

}  // namespace Crypto
}  // namespace kstr

#endif
