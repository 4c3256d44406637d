#ifndef KSTR_POLICYBROKER_COMMON_SOAPIO_H
#define KSTR_POLICYBROKER_COMMON_SOAPIO_H

#include <cstddef>
#include <exception>

#include "SoapEngine.h"

namespace kstr {
namespace PolicyBroker {
namespace Common {

// The engine's transport callbacks bound to a connection object T, found
// through the engine's `user` pointer. T provides SoapRecv, SoapSend,
// SoapClose and SoapOnException. A std::exception from T is handed to
// SoapOnException and turns into the end of input (Recv) or a failure
// (Send, Close); other exceptions pass through.
template <class T>
struct SoapIO {
  static std::size_t Recv(::soap* engine, char* buf, std::size_t n) {
    T* ctxt = static_cast<T*>(engine->user);
    try {
      return ctxt->SoapRecv(buf, n);
    } catch (const std::exception& e) {
      ctxt->SoapOnException(e);
      return 0;
    }
  }
  static int Send(::soap* engine, const char* buf, std::size_t n) {
    T* ctxt = static_cast<T*>(engine->user);
    try {
      return ctxt->SoapSend(buf, n);
    } catch (const std::exception& e) {
      ctxt->SoapOnException(e);
      return -1;
    }
  }
  static int Close(::soap* engine) {
    T* ctxt = static_cast<T*>(engine->user);
    try {
      return ctxt->SoapClose();
    } catch (const std::exception& e) {
      ctxt->SoapOnException(e);
      return -1;
    }
  }
};

}  // namespace Common
}  // namespace PolicyBroker
}  // namespace kstr

#endif
