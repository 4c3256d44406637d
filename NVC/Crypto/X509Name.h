#ifndef KSTR_CRYPTO_X509NAME_H
#define KSTR_CRYPTO_X509NAME_H

#include <openssl/types.h>

#include <string>

#include "BIOStream.h"
#include "PtrWrapper.h"
#include "X509NameEntry.h"

namespace kstr {
namespace Crypto {
class X509Name;
}
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(X509Name)

namespace kstr {
namespace Crypto {

// Handle over an X.509 name; freed with X509_NAME_free. Failures throw
// Exception and leave the name unchanged.
class X509Name : public PtrWrapper<X509_NAME> {
 public:
  // Adds a copy of the entry at `loc` (-1 appends); `set` 0 starts a new
  // relative name.
  void AddEntry(const X509NameEntry& entry, int loc, int set);
  // Adds an entry of field `nid` from `bytes` of string type `type` (`len`
  // -1 for a NUL-terminated text).
  void AddEntryByNID(int nid, int type, const void* bytes, int len, int loc, int set);
  // X509_NAME_print_ex into the stream; printing nothing (empty name) passes.
  void Print(const BIOStream& str, int indent, unsigned long flags) const;
  // The name on one line: "CN = a, O = b" (OpenSSL's one-line format).
  std::string GetOneLine() const;
};

}  // namespace Crypto
}  // namespace kstr

#endif
