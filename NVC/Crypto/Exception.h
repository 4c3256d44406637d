#ifndef KSTR_CRYPTO_EXCEPTION_H
#define KSTR_CRYPTO_EXCEPTION_H

#include <string>

#include "CryptoException.h"

namespace kstr {
namespace Crypto {

// One packed OpenSSL error code (as ERR_get_error returns it). The codes a
// failed call queued form a cause chain: the thrown exception carries the
// last code, its causes lead back to the first.
class Exception : public CryptoException {
 public:
  explicit Exception(unsigned long errcode);
  Exception(unsigned long errcode, kstr::owning_ptr<kstr::BasicException> pCause);

  owning_ptr<kstr::BasicException> Clone() const override;
  unsigned long GetCode() const { return m_Code; }

  // ThrowFromLastError(ERR_get_error()).
  [[noreturn]] static void ThrowFromLastError();
  // Throws CryptoException(ZeroErrcode) for 0; otherwise an Exception for
  // errcode with every code still queued in this thread chained on top of
  // it. Empties the thread's error queue.
  [[noreturn]] static void ThrowFromLastError(unsigned long errcode);

 protected:
  // OpenSSL's text for the code.
  std::string DoGetDescription() const override;

 private:
  unsigned long m_Code;
};

}  // namespace Crypto
}  // namespace kstr

#endif
