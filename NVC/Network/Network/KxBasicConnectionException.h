#ifndef KXBASICCONNECTIONEXCEPTION_H
#define KXBASICCONNECTIONEXCEPTION_H

#include <string>

#include "KxException.h"

// A connection pool could not hand out a connection, or a pooled libcurl
// handle could not be set up.
class KxBasicConnectionException : public KxException {
 public:
  explicit KxBasicConnectionException(const std::string& message) : KxException(message) {}
};

#endif
