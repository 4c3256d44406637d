#ifndef KSTR_ANYWRONGTYPE_H
#define KSTR_ANYWRONGTYPE_H

#include "BasicException.h"

namespace kstr {
namespace AnyImpl {

// A kstr::Any read as a kind it does not hold.
class WrongType : public BasicException {
 public:
  WrongType(int present, int askedFor) : m_TypePresent(present), m_TypeAskedFor(askedFor) {}
  owning_ptr<BasicException> Clone() const override {
    return owning_ptr<BasicException>(new WrongType(*this));
  }

  int m_TypePresent;
  int m_TypeAskedFor;

 protected:
  std::string DoGetDescription() const override;
};

}  // namespace AnyImpl
}  // namespace kstr

#endif
