/*
 * Supplies the memory BIO method, the release of such a stream and a view of what it holds.
 */
#include "BIOMemStream.h"

#include <openssl/bio.h>

#include "ErrorStackCleanup.h"

void kstr::Delete<kstr::Crypto::BIOMemStream>::operator()(kstr::Crypto::BIOMemStream* p) const {
  BIO_free(p->Ptr());
}

namespace kstr {
namespace Crypto {

const BIO_METHOD* BIOMemStream::GetMethod() {
  ErrorStackCleanup cleanup;
  return Test(BIO_s_mem());
}

BIOMemStream::Range BIOMemStream::GetRange() const {
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the caller must not free it.
  const long len = BIO_get_mem_data(Ptr(), &data);
  if (data == nullptr || len <= 0) return Range(nullptr, nullptr);
  return Range(data, data + len);
}

}  // namespace Crypto
}  // namespace kstr
