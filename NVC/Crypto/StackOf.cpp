/*
 * Builds typed, owning stacks on OpenSSL's untyped stack functions: native pointers go in, and
 * come out wrapped as T. The template bodies are defined here, so other code can link only to the
 * instantiations at the end. A further element type needs a Destroy specialisation and both
 * instantiations.
 */
#include "StackOf.h"

#include <openssl/safestack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>

#include "ErrorStackCleanup.h"
#include "GeneralName.h"
#include "Init.h"
#include "X509Cert.h"
#include "X509Extension.h"
#include "X509Name.h"

namespace kstr {

template <class T>
void Delete<Crypto::StackOf<T>>::operator()(Crypto::StackOf<T>* p) const {
  OPENSSL_sk_pop_free(p->Ptr(), &Crypto::StackOf<T>::Destroy);
}

namespace Crypto {

template <class T>
owning_ptr<StackOf<T>> StackOf<T>::Create() {
  Init::Ensure();
  ErrorStackCleanup cleanup;
  return Own<StackOf<T>>(Test(OPENSSL_sk_new_null()));
}

template <class T>
std::size_t StackOf<T>::push_back(owning_ptr<T> pVal) {
  // Ownership is given up only after the push succeeded. If Test throws, pVal still holds the
  // element.
  const int n = Test(OPENSSL_sk_push(Ptr(), pVal ? pVal->Ptr() : nullptr));
  pVal.release();
  return static_cast<std::size_t>(n);
}

template <class T>
T* StackOf<T>::operator[](std::size_t i) {
  // A larger index would change its value when cast to int. OpenSSL itself answers null for the
  // remaining indexes past the end.
  if (i >= static_cast<std::size_t>(INT_MAX)) return nullptr;
  return WrapPtr<T>(static_cast<typename T::Native*>(OPENSSL_sk_value(Ptr(), static_cast<int>(i))));
}

template <class T>
const T* StackOf<T>::operator[](std::size_t i) const {
  return const_cast<StackOf*>(this)->operator[](i);
}

template <class T>
std::size_t StackOf<T>::size() const {
  // OpenSSL returns -1 for a null stack, which would turn into a huge unsigned size.
  const int n = OPENSSL_sk_num(Ptr());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// These specialisations must be declared before the explicit instantiations below, which would
// otherwise need a general Destroy.
template <>
void StackOf<X509Cert>::Destroy(void* element) {
  X509_free(static_cast<X509*>(element));
}
template <>
void StackOf<X509Name>::Destroy(void* element) {
  X509_NAME_free(static_cast<X509_NAME*>(element));
}
template <>
void StackOf<X509Extension>::Destroy(void* element) {
  X509_EXTENSION_free(static_cast<X509_EXTENSION*>(element));
}
// General names are freed too, so a decoded subject alternative name taken
// over by a stack does not leak.
template <>
void StackOf<GeneralName>::Destroy(void* element) {
  GENERAL_NAME_free(static_cast<GENERAL_NAME*>(element));
}

template class StackOf<X509Cert>;
template class StackOf<X509Name>;
template class StackOf<X509Extension>;
template class StackOf<GeneralName>;

}  // namespace Crypto

template struct Delete<Crypto::StackOf<Crypto::X509Cert>>;
template struct Delete<Crypto::StackOf<Crypto::X509Name>>;
template struct Delete<Crypto::StackOf<Crypto::X509Extension>>;
template struct Delete<Crypto::StackOf<Crypto::GeneralName>>;

}  // namespace kstr
