#ifndef KXDBEXCEPTION_H
#define KXDBEXCEPTION_H

#include <cstdint>
#include <string>

#include "KxException.h"

// Status codes of the database layer.
enum : std::uint32_t {
  KX_MSG_DBVERSION = 0x11460005,      // a database was loaded
  eDBFormatError = 0x41460007,        // the file or an index file is malformed
  KX_MSG_DB_NO_FILE = 0x21460022,     // the database file is missing
  KX_MSG_DBREADFAILURE = 0x41460001,  // a reload of one section kind failed
};

// Format and consistency errors of the master database and its index files;
// the message is the base's text, the status code 0 unless given.
class KxDBException : public KxException {
 public:
  KxDBException() = default;
  explicit KxDBException(const std::string& message) : KxException(message) {}
  KxDBException(unsigned long code, const std::string& message) : KxException(message), m_code(code) {}
  ~KxDBException() override = default;

  std::uint64_t GetCode() const { return m_code; }

 private:
  std::uint64_t m_code = 0;
};

#endif
