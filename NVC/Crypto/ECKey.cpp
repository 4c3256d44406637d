/*
 * Generates a P-384 key pair, whatever curve argument is given. The group is flagged as a named
 * curve, so an encoded key names the curve instead of spelling out its parameters.
 */
#include "ECKey.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "ErrorStackCleanup.h"
#include "Init.h"

void kstr::Delete<kstr::Crypto::ECKey>::operator()(kstr::Crypto::ECKey* p) const {
  EC_KEY_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

owning_ptr<ECKey> ECKey::Generate(int /*curve*/) {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp384r1);
  if (group) EC_GROUP_set_asn1_flag(group, OPENSSL_EC_NAMED_CURVE);
  owning_ptr<ECKey> key = Own<ECKey>(EC_KEY_new_by_curve_name(NID_secp384r1));
  if (key && group) {
    // The key keeps its own copy of the group, so the local one can be freed below.
    EC_KEY_set_group(key->Ptr(), group);
    EC_KEY_generate_key(key->Ptr());
  }
  EC_GROUP_free(group);
  return key;
}

}  // namespace Crypto
}  // namespace kstr
