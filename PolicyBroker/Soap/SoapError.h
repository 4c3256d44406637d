#ifndef KSTR_POLICYBROKER_COMMON_SOAPERROR_H
#define KSTR_POLICYBROKER_COMMON_SOAPERROR_H

#include "BasicException.h"

namespace kstr {
namespace PolicyBroker {
namespace Common {

// An engine result that ends the serving of a connection abnormally.
class SoapError : public BasicException {
 public:
  explicit SoapError(int code) : m_code(code) {}
  SoapError(int code, owning_ptr<BasicException> cause) : BasicException(std::move(cause)), m_code(code) {}
  int GetCode() const { return m_code; }
  owning_ptr<BasicException> Clone() const override { return owning_ptr<BasicException>(new SoapError(*this)); }

 protected:
  std::string DoGetDescription() const override { return "SoapError: gSOAP error " + std::to_string(m_code); }

 private:
  int m_code;
};

}  // namespace Common
}  // namespace PolicyBroker
}  // namespace kstr

#endif
