/*
 * Creates, copies and sets OpenSSL big numbers held by owning handles.
 */
#include "RawBigNum.h"

#include <openssl/bn.h>

#include "ErrorStackCleanup.h"
#include "Init.h"

void kstr::Delete<kstr::Crypto::RawBigNum>::operator()(kstr::Crypto::RawBigNum* p) const {
  BN_clear_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

owning_ptr<RawBigNum> RawBigNum::Create() {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  return Own<RawBigNum>(Test(BN_new()));
}

// BN_dup allocates a separate number, so a later Set on either leaves the other unchanged.
owning_ptr<RawBigNum> RawBigNum::Dup() const {
  ErrorStackCleanup cleanup;
  return Own<RawBigNum>(Test(BN_dup(Ptr())));
}

// Returning the object lets calls be chained.
RawBigNum& RawBigNum::Set(unsigned long val) {
  ErrorStackCleanup cleanup;
  Test(BN_set_word(Ptr(), val));
  return *this;
}

}  // namespace Crypto
}  // namespace kstr
