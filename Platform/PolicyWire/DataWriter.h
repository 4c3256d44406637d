#ifndef KSTR_POLICYDB_DATAWRITER_H
#define KSTR_POLICYDB_DATAWRITER_H

#include <cstddef>

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// A sink of payload bytes. Write takes [first, last) and returns the number
// of bytes taken; fewer than given is a failure of the sink.
class DataWriter {
 public:
  virtual ~DataWriter() = default;
  virtual std::size_t Write(const unsigned char* first, const unsigned char* last) = 0;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
