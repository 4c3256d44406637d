#include "KxNetworkException.h"

#include <cerrno>

KxNetworkException::KxNetworkException(const std::string& info, int osErrno)
    : KxException(info), m_osErrno(osErrno) {}

// errno is read before the message is copied, so an allocation cannot change it.
KxNetworkException::KxNetworkException(const std::string& info) : KxNetworkException(info, errno) {}

KxNetworkException::~KxNetworkException() = default;

void KxThrowNetworkError(const char* prefix, int err) {
  throw KxNetworkException(prefix + std::to_string(err), err);
}
