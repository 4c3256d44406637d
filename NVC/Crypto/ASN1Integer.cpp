/*
 * Writes a big number into the ASN.1 integer the handle already refers to, instead of allocating
 * one.
 */
#include "ASN1Integer.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>

#include "ErrorStackCleanup.h"

namespace kstr {
namespace Crypto {

void ASN1Integer::Set(const BigNum& val) {
  ErrorStackCleanup cleanup;
  Test(BN_to_ASN1_INTEGER(val ? val->Ptr() : nullptr, Ptr()));
}

}  // namespace Crypto
}  // namespace kstr
