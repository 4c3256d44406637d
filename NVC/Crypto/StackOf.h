#ifndef KSTR_CRYPTO_STACKOF_H
#define KSTR_CRYPTO_STACKOF_H

#include <openssl/types.h>

#include <cstddef>

#include "PtrWrapper.h"

namespace kstr {
namespace Crypto {

class X509Cert;
class X509Name;
class X509Extension;
class GeneralName;

// Handle over an OpenSSL stack whose elements are OpenSSL objects wrapped by
// T. The stack owns its elements: destroying it frees them with T's free
// function (Destroy). Instantiated for the four types named below.
template <class T>
class StackOf : public PtrWrapper<OPENSSL_STACK> {
 public:
  // A new empty stack. Throws Exception on failure.
  static owning_ptr<StackOf> Create();
  // Appends the element and returns the new element count; the stack takes
  // it over. On failure Exception is thrown and pVal keeps the element.
  std::size_t push_back(owning_ptr<T> pVal);
  // The lent element at i; null outside the stack.
  T* operator[](std::size_t i);
  const T* operator[](std::size_t i) const;
  std::size_t size() const;
  // Frees one element (null ignored).
  static void Destroy(void* element);
};

typedef StackOf<X509Cert> StackOf_X509Cert;
typedef StackOf<X509Name> StackOf_X509Name;
typedef StackOf<X509Extension> StackOf_X509Extension;
typedef StackOf<GeneralName> StackOf_GeneralName;

}  // namespace Crypto
}  // namespace kstr

namespace kstr {
// sk_pop_free with the element type's Destroy.
template <class T>
struct Delete<Crypto::StackOf<T>> {
  void operator()(Crypto::StackOf<T>* p) const;
};
}  // namespace kstr

#endif
