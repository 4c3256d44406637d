#ifndef KSTR_CRYPTO_ERRORSTACKCLEANUP_H
#define KSTR_CRYPTO_ERRORSTACKCLEANUP_H

#include "Exception.h"

namespace kstr {
namespace Crypto {

// Scoped guard of every wrapper call: empties the calling thread's OpenSSL
// error queue when the call ends, whether it returns or throws (any
// exception has been built from the queue by then).
class ErrorStackCleanup {
 public:
  ErrorStackCleanup() = default;
  ~ErrorStackCleanup();
  ErrorStackCleanup(const ErrorStackCleanup&) = delete;
  ErrorStackCleanup& operator=(const ErrorStackCleanup&) = delete;
};

// The result tests of the wrappers: a null pointer or a zero result throws
// from the thread's error queue, any other value passes through.
template <class T>
inline T* Test(T* p) {
  if (p == nullptr) Exception::ThrowFromLastError();
  return p;
}

inline int Test(int r) {
  if (r == 0) Exception::ThrowFromLastError();
  return r;
}

}  // namespace Crypto
}  // namespace kstr

#endif
