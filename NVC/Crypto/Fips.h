#ifndef KSTR_CRYPTO_FIPS_H
#define KSTR_CRYPTO_FIPS_H

namespace kstr {
namespace Crypto {

// The public FIPS switch.
class Fips {
 public:
  // Forwards to Init::SetFIPSMode: effective only before the first wrapper call.
  static void SetFIPSMode(bool fipsMode);
};

}  // namespace Crypto
}  // namespace kstr

#endif
