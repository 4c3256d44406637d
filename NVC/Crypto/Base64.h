#ifndef KSTR_CRYPTO_BASE64_H
#define KSTR_CRYPTO_BASE64_H

#include <string>

namespace kstr {
namespace Crypto {

// Library-internal Base64 (RFC 4648, one line, with padding) over OpenSSL's
// block coder.
class Base64 {
 public:
  static std::string Encode(const std::string& bytes);
  // "" for text that is not Base64.
  static std::string Decode(const std::string& text);
};

}  // namespace Crypto
}  // namespace kstr

#endif
