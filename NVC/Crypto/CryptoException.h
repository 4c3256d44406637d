#ifndef KSTR_CRYPTO_CRYPTOEXCEPTION_H
#define KSTR_CRYPTO_CRYPTOEXCEPTION_H

#include <cstdint>
#include <string>

#include "BasicException.h"

namespace kstr {
namespace Crypto {

// A failure reported by OpenSSL. Type ZeroErrcode means OpenSSL signalled a
// failure but queued no error code; Exception (type OpenSSL) carries one.
class CryptoException : public kstr::BasicException {
 public:
  enum Type : std::int32_t { OpenSSL = 1, ZeroErrcode = 2 };

  explicit CryptoException(Type type);
  CryptoException(Type type, kstr::owning_ptr<kstr::BasicException> pCause);

  owning_ptr<kstr::BasicException> Clone() const override;
  Type GetType() const { return m_Type; }

 protected:
  std::string DoGetDescription() const override;

 private:
  Type m_Type;
};

}  // namespace Crypto
}  // namespace kstr

#endif
