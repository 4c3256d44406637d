#ifndef KSTR_CRYPTO_BIOMEMSTREAM_H
#define KSTR_CRYPTO_BIOMEMSTREAM_H

#include <utility>

#include "BIOStreamImpl.h"

namespace kstr {
namespace Crypto {
class BIOMemStream;
}
}  // namespace kstr
KSTR_CRYPTO_DECLARE_DELETE(BIOMemStream)

namespace kstr {
namespace Crypto {

// A memory BIO (for printing into).
class BIOMemStream : public BIOStreamImpl<BIOMemStream> {
 public:
  typedef std::pair<const char*, const char*> Range;
  // OpenSSL's memory BIO method. Throws Exception when null.
  static const BIO_METHOD* GetMethod();
  // The bytes written so far; valid until the stream changes.
  Range GetRange() const;
};

}  // namespace Crypto
}  // namespace kstr

#endif
