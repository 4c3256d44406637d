#ifndef KSTR_CRYPTO_BIOSTREAMIMPL_H
#define KSTR_CRYPTO_BIOSTREAMIMPL_H

#include "BIOStream.h"

namespace kstr {
namespace Crypto {

// A BIO stream of the kind T, whose static GetMethod() names the BIO method.
template <class T>
class BIOStreamImpl : public BIOStream {
 public:
  // A new owned stream of kind T. Throws Exception on failure.
  static owning_ptr<T> Create() {
    return owning_ptr<T>(static_cast<T*>(BIOStream::Create(T::GetMethod())));
  }
};

}  // namespace Crypto
}  // namespace kstr

#endif
