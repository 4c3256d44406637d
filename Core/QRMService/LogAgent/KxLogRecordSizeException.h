#ifndef KXLOGRECORDSIZEEXCEPTION_H
#define KXLOGRECORDSIZEEXCEPTION_H

#include <cstddef>
#include <string>

#include "KxException.h"

// A log record too long for its 16-bit length field. Thrown by the record
// writers before any byte of the record reaches the connection, so the
// caller can drop that one request and keep the connection.
class KxLogRecordSizeException : public KxException {
 public:
  explicit KxLogRecordSizeException(std::size_t size)
      : KxException("Log record of " + std::to_string(size) + " bytes exceeds 65535 bytes"), m_size(size) {}
  std::size_t GetSize() const { return m_size; }

 private:
  std::size_t m_size;
};

#endif
