#ifndef KSTR_POLICYDB_DATAREADER_H
#define KSTR_POLICYDB_DATAREADER_H

#include <cstddef>

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// A source of payload bytes. Read fills [first, last) as far as it can and
// returns the number of bytes moved; fewer than asked means the end.
class DataReader {
 public:
  virtual ~DataReader() = default;
  virtual std::size_t Read(unsigned char* first, unsigned char* last) = 0;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
