#ifndef KSTR_CRYPTO_ASN1UTCTIME_H
#define KSTR_CRYPTO_ASN1UTCTIME_H

#include <openssl/types.h>

#include "PtrWrapper.h"

namespace kstr {
namespace Crypto {

// Handle over an ASN.1 time; always lent by its owner (a certificate's
// validity times).
class ASN1UtcTime : public PtrWrapper<ASN1_TIME> {
 public:
  // Negative when the time is before or equal to now, positive when after.
  // An unreadable time throws Exception.
  int CompareWithNow() const;
  // Sets the time to now plus `seconds` (may be negative).
  void AdjustFromNow(long seconds);
};

}  // namespace Crypto
}  // namespace kstr

#endif
