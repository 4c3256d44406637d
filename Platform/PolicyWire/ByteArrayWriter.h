#ifndef KSTR_POLICYDB_BYTEARRAYWRITER_H
#define KSTR_POLICYDB_BYTEARRAYWRITER_H

#include <vector>

#include "DataWriter.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// Appends to a byte vector it does not own; the vector must outlive it.
class ByteArrayWriter : public DataWriter {
 public:
  explicit ByteArrayWriter(std::vector<unsigned char>& bytes) : m_bytes(bytes) {}
  std::size_t Write(const unsigned char* first, const unsigned char* last) override {
    m_bytes.insert(m_bytes.end(), first, last);
    return last - first;
  }

 private:
  std::vector<unsigned char>& m_bytes;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
