#ifndef KSTR_CRYPTO_SSLINITIALIZER_H
#define KSTR_CRYPTO_SSLINITIALIZER_H

namespace kstr {
namespace Crypto {

// Declaring one forces OpenSSL set-up (Init::Ensure) at that point.
class SSLInitializer {
 public:
  SSLInitializer();
};

}  // namespace Crypto
}  // namespace kstr

#endif
