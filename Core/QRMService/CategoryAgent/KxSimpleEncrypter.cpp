#include "KxSimpleEncrypter.h"

#include <cstddef>

namespace {
// Each byte is mixed with a position-dependent mask, so equal letters do not
// give equal bytes; the operation is its own inverse.
void Scramble(const std::string& in, std::string& out) {
  out.resize(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const unsigned char mask = static_cast<unsigned char>(0xA5u + 0x3Du * (i % 251));
    out[i] = static_cast<char>(static_cast<unsigned char>(in[i]) ^ mask);
  }
}
}  // namespace

void KxSimpleEncrypter::Encrypt(const std::string& in, std::string& out) const { Scramble(in, out); }

void KxSimpleEncrypter::Decrypt(const std::string& in, std::string& out) const { Scramble(in, out); }
