/*
 * Compares an ASN.1 time with the current clock or sets it relative to that clock.
 */
#include "ASN1UtcTime.h"

#include <openssl/x509.h>

#include "ErrorStackCleanup.h"

namespace kstr {
namespace Crypto {

int ASN1UtcTime::CompareWithNow() const {
  ErrorStackCleanup cleanup;
  // OpenSSL returns 0 here for an error, never for equality.
  return Test(X509_cmp_current_time(Ptr()));
}

void ASN1UtcTime::AdjustFromNow(long seconds) {
  ErrorStackCleanup cleanup;
  Test(X509_gmtime_adj(Ptr(), seconds));
}

}  // namespace Crypto
}  // namespace kstr
