#ifndef KXCOMMEXCEPTION_H
#define KXCOMMEXCEPTION_H

#include <cstdint>
#include <string>

#include "KxErrorCode.h"
#include "KxException.h"

// Result codes of the messaging framework. Bits 16 to 27 of every ERR_COMMF_
// code and of ERR_SERVICE_NOT_LOCAL hold 0x097 (IsFrameworkCode).
constexpr KxErrorCode ERR_SERVICE_NOT_LOCAL = 0x209701F4;
constexpr KxErrorCode ERR_COMMF_SERVICE_NOT_FOUND = 0x209701F5;
constexpr KxErrorCode ERR_COMMF_RESPONSE_TIMED_OUT = 0x2097012D;
constexpr KxErrorCode ERR_COMMF_OBJECT_NOT_FOUND = 0x209700CB;
constexpr KxErrorCode ERR_COMMF_COULDNT_CONNECT = 0x3097012C;
constexpr KxErrorCode ERR_COMMF_INVALID_MESSAGE = 0x309700C8;
constexpr KxErrorCode ERR_COMMF_METHOD_NOT_FOUND = 0x309701F6;
constexpr KxErrorCode ERR_COMMF_FACTORY_NOT_FOUND = 0x309701F8;
constexpr KxErrorCode ERR_COMMF_FACTORY_FAILED = 0x309701F9;
constexpr KxErrorCode ERR_COMMF_INTERNAL_ERROR = 0x40970000;
constexpr KxErrorCode ERR_CALLBACK_NOT_FOUND = 0x10980000;

// True for a code the framework itself produced (facility 0x097).
inline bool IsFrameworkCode(KxErrorCode code) { return ((code >> 16) & 0xFFF) == 0x097; }

// A messaging failure with its code: failed proxy creation, a message read
// past its end or with a count larger than the bytes left.
class KxCommException : public KxException {
 public:
  KxCommException(std::string text, KxErrorCode code) : KxException(std::move(text)), m_code(code) {}
  KxErrorCode GetCode() const { return m_code; }

 private:
  KxErrorCode m_code;
};

#endif
