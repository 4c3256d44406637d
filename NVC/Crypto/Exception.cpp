/*
 * Turns the calling thread's OpenSSL error queue into one thrown exception. ThrowFromLastError
 * takes codes off the queue oldest first and wraps each new one around the chain built so far.
 */
#include "Exception.h"

#include <openssl/err.h>

namespace kstr {
namespace Crypto {

Exception::Exception(unsigned long errcode) : CryptoException(OpenSSL), m_Code(errcode) {}

Exception::Exception(unsigned long errcode, kstr::owning_ptr<kstr::BasicException> pCause)
    : CryptoException(OpenSSL, std::move(pCause)), m_Code(errcode) {}

owning_ptr<kstr::BasicException> Exception::Clone() const {
  return owning_ptr<kstr::BasicException>(new Exception(*this));
}

std::string Exception::DoGetDescription() const {
  char buf[512];
  ERR_error_string_n(m_Code, buf, sizeof buf);
  return buf;
}

void Exception::ThrowFromLastError() { ThrowFromLastError(ERR_get_error()); }

void Exception::ThrowFromLastError(unsigned long errcode) {
  if (errcode == 0) throw CryptoException(ZeroErrcode);
  kstr::owning_ptr<Exception> chain(new Exception(errcode));
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    // Queued codes A, B, C give A, then B caused by A, then C caused by B; C is thrown.
    chain.reset(new Exception(code, kstr::owning_ptr<kstr::BasicException>(chain.release())));
  }
  throw Exception(*chain);
}

}  // namespace Crypto
}  // namespace kstr
