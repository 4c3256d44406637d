/*
 * Copies an IA5 string by its stored length, not up to a NUL, and gives an empty string when there
 * is no data.
 */
#include "ASN1IA5String.h"

#include <openssl/asn1.h>

namespace kstr {
namespace Crypto {

std::string ASN1IA5String::GetValue() const {
  const unsigned char* data = ASN1_STRING_get0_data(Ptr());
  const int len = ASN1_STRING_length(Ptr());
  if (data == nullptr || len <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
}

}  // namespace Crypto
}  // namespace kstr
