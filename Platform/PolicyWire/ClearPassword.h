#ifndef KSTR_POLICYDB_CLEARPASSWORD_H
#define KSTR_POLICYDB_CLEARPASSWORD_H

#include <cstddef>
#include <string_view>
#include <vector>

#include "Password.h"

namespace kstr {

// A password made from its plain text.
Password MakePassword(std::string_view plain);

namespace PolicyBroker {
namespace PolicyDB {

// The plain bytes of a password for as long as this object lives, for
// hashing or the wire; wiped on destruction. Keep its life short; never
// log the bytes.
class ClearPassword {
 public:
  explicit ClearPassword(const Password& password);
  ~ClearPassword();
  ClearPassword(const ClearPassword&) = delete;
  ClearPassword& operator=(const ClearPassword&) = delete;

  const unsigned char* data() const { return m_bytes.data(); }
  std::size_t size() const { return m_bytes.size(); }

 private:
  std::vector<unsigned char> m_bytes;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
