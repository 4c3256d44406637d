/*
 * Holds the type of an OpenSSL failure, with an optional cause, and words the description by that
 * type.
 */
#include "CryptoException.h"

namespace kstr {
namespace Crypto {

CryptoException::CryptoException(Type type) : m_Type(type) {}

CryptoException::CryptoException(Type type, kstr::owning_ptr<kstr::BasicException> pCause)
    : kstr::BasicException(std::move(pCause)), m_Type(type) {}

// Copies as the concrete class, so m_Type survives when the caller knows only BasicException.
owning_ptr<kstr::BasicException> CryptoException::Clone() const {
  return owning_ptr<kstr::BasicException>(new CryptoException(*this));
}

std::string CryptoException::DoGetDescription() const {
  if (m_Type == ZeroErrcode) return "OpenSSL indicated a problem but its error code is 0";
  return "OpenSSL Error";
}

}  // namespace Crypto
}  // namespace kstr
