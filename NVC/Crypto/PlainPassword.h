#ifndef KSTR_CRYPTO_PLAINPASSWORD_H
#define KSTR_CRYPTO_PLAINPASSWORD_H

#include <string>
#include <vector>

namespace kstr {
namespace Crypto {

// Library-internal: a NUL-terminated plain copy of a password for handing to
// OpenSSL, wiped (OPENSSL_cleanse) when it goes, also on an exception.
class PlainPassword {
 public:
  explicit PlainPassword(const std::string& password);
  ~PlainPassword();
  PlainPassword(const PlainPassword&) = delete;
  PlainPassword& operator=(const PlainPassword&) = delete;

  const char* c_str() const { return m_buffer.data(); }

 private:
  std::vector<char> m_buffer;
};

}  // namespace Crypto
}  // namespace kstr

#endif
