#ifndef KSTR_POLICYDB_BYTEARRAYREADER_H
#define KSTR_POLICYDB_BYTEARRAYREADER_H

#include <vector>

#include "DataReader.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// Reads from a byte vector it does not own; the vector must outlive it.
class ByteArrayReader : public DataReader {
 public:
  explicit ByteArrayReader(const std::vector<unsigned char>& bytes) : m_bytes(bytes) {}
  std::size_t Read(unsigned char* first, unsigned char* last) override;
  std::size_t Remaining() const { return m_bytes.size() - m_offset; }

 private:
  const std::vector<unsigned char>& m_bytes;
  std::size_t m_offset = 0;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
