#ifndef KSTR_CRYPTO_PTRWRAPPER_H
#define KSTR_CRYPTO_PTRWRAPPER_H

#include "owning_ptr.h"

namespace kstr {
namespace Crypto {

// Base of every handle class: a handle has no data of its own, and a pointer
// to it is the pointer to the OpenSSL object of type T (an X509Cert* is the
// X509*). Handles are never constructed or destroyed by C++; they come from
// the wrappers' Create operations and accessors, and an owning_ptr frees the
// OpenSSL object through the kstr::Delete specialisation of the handle.
template <class T>
class PtrWrapper {
 public:
  typedef T Native;

  // The OpenSSL object. Non-const also from a const handle: many OpenSSL
  // calls take non-const pointers to objects they only read.
  T* Ptr() const { return reinterpret_cast<T*>(const_cast<PtrWrapper*>(this)); }

  PtrWrapper() = delete;
  PtrWrapper(const PtrWrapper&) = delete;
  PtrWrapper& operator=(const PtrWrapper&) = delete;
};

// The handle W of an OpenSSL object; null stays null.
template <class W>
W* WrapPtr(const typename W::Native* p) {
  return reinterpret_cast<W*>(const_cast<typename W::Native*>(p));
}

// An owning handle taking over the OpenSSL object p.
template <class W>
owning_ptr<W> Own(typename W::Native* p) {
  return owning_ptr<W>(reinterpret_cast<W*>(p));
}

}  // namespace Crypto
}  // namespace kstr

// Declares the deleter of handle class kstr::Crypto::W; its .cpp defines
// the operator with the matching OpenSSL free call.
#define KSTR_CRYPTO_DECLARE_DELETE(W)                         \
  namespace kstr {                                            \
  template <>                                                 \
  struct Delete<Crypto::W> {                                  \
    void operator()(Crypto::W* p) const;                      \
  };                                                          \
  }

#endif
