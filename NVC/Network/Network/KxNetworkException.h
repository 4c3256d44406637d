#ifndef KXNETWORKEXCEPTION_H
#define KXNETWORKEXCEPTION_H

#include <string>

#include "KxException.h"

// The exception of the network foundation library. Thrown by value, caught by
// reference. Carries the system error number current when it was made (or the
// one given).
class KxNetworkException : public KxException {
 public:
  KxNetworkException(const std::string& info, int osErrno);
  // Records the calling thread's errno at construction.
  explicit KxNetworkException(const std::string& info);
  ~KxNetworkException() override;

  int GetOsErrno() const { return m_osErrno; }

 private:
  int m_osErrno;
};

// Throws KxNetworkException with `prefix` followed by the number `err`.
[[noreturn]] void KxThrowNetworkError(const char* prefix, int err);

#endif
