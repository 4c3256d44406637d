#ifndef KSTR_CRYPTO_PLAINPASSWORD_H
#define KSTR_CRYPTO_PLAINPASSWORD_H

#include <vector>

#include "Password.h"

namespace kstr {
namespace Crypto {

// Library-internal: the plain, NUL-terminated characters of a masked
// password, for handing to OpenSSL. The buffer is erased with
// kstr::SecureEraseMemory when it goes, also when an exception leaves.
class PlainPassword {
 public:
  explicit PlainPassword(const kstr::Password& password);
  ~PlainPassword();
  PlainPassword(const PlainPassword&) = delete;
  PlainPassword& operator=(const PlainPassword&) = delete;

  const char* c_str() const { return m_buffer.data(); }

 private:
  std::vector<char> m_buffer;
  std::size_t m_used;
};

}  // namespace Crypto
}  // namespace kstr

#endif
