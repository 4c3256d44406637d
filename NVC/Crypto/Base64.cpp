/*
 * Converts between bytes and one-line Base64 with OpenSSL's block functions, sizing each buffer
 * beforehand and correcting the decoded length for padding.
 */
#include "Base64.h"

#include <openssl/evp.h>

#include <vector>

namespace kstr {
namespace Crypto {

std::string Base64::Encode(const std::string& bytes) {
  if (bytes.empty()) return std::string();
  // Each started group of 3 bytes becomes 4 characters, and one more byte takes the NUL that
  // EVP_EncodeBlock appends: 4 bytes need 4 * 2 + 1 = 9.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string Base64::Decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::string();
  std::vector<unsigned char> out(3 * (text.size() / 4) + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::string();
  // EVP_DecodeBlock counts the bytes the padding stands for; drop them.
  std::size_t len = static_cast<std::size_t>(n);
  std::size_t pad = 0;
  // For TQ== the decoder reports 3 bytes; two padding signs make pad 2, leaving 1.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && pad < 2; --i) ++pad;
  len = len >= pad ? len - pad : 0;
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

}  // namespace Crypto
}  // namespace kstr
