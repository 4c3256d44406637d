/*
 * Creates and frees single name entries, which X509Name::AddEntry can then copy into a name.
 */
#include "X509NameEntry.h"

#include <openssl/x509.h>

#include "ErrorStackCleanup.h"
#include "Init.h"

void kstr::Delete<kstr::Crypto::X509NameEntry>::operator()(kstr::Crypto::X509NameEntry* p) const {
  X509_NAME_ENTRY_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

owning_ptr<X509NameEntry> X509NameEntry::CreateByNID(int nid, int type, const void* bytes, int len) {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  // The null first argument makes OpenSSL allocate a new entry instead of refilling an existing
  // one.
  return Own<X509NameEntry>(Test(X509_NAME_ENTRY_create_by_NID(
      nullptr, nid, type, static_cast<const unsigned char*>(bytes), len)));
}

}  // namespace Crypto
}  // namespace kstr
