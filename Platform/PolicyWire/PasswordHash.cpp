/*
 * Turns a password into a salted PBKDF2 text record and later checks a password against such a
 * record. Make draws a salt, derives the hash and joins the parts with '$'; Verify splits them
 * again, repeats the derivation with the stored salt and count, and compares the results. Both use
 * Derive, so they agree on digest and length. As the count is read from the record, changing the
 * default leaves existing records verifiable.
 */
#include "PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ClearPassword.h"
#include "DBException.h"
#include "SecretsEqual.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

namespace {
// Verify compares this text with the start of the record, so changing it makes existing records
// fail.
constexpr const char* kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;
constexpr unsigned kMaxIterations = 10000000;

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Accepts only the lower-case digits that Hex writes: "1f" gives 1 * 16 + 15 = 31, while "1F" and
// odd lengths are refused.
bool Unhex(const std::string& s, std::vector<unsigned char>& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

void Derive(const Password& pw, const unsigned char* salt, std::size_t saltLen, unsigned iterations,
            unsigned char* out) {
  ClearPassword clear(pw);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(clear.data()), static_cast<int>(clear.size()), salt,
                        static_cast<int>(saltLen), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(kHashLen), out) != 1) {
    throw DBException("PKCS5_PBKDF2_HMAC failed");
  }
}
}  // namespace

std::string PasswordHash::Make(const Password& password, unsigned iterations) {
  // The same bounds as in Verify, so Make can't produce a record that Verify would turn down for
  // its count.
  if (iterations == 0 || iterations > kMaxIterations) throw DBException("bad hash iteration count");
  unsigned char salt[kSaltLen];
  if (RAND_bytes(salt, kSaltLen) != 1) throw DBException("RAND_bytes failed");
  unsigned char hash[kHashLen];
  Derive(password, salt, kSaltLen, iterations, hash);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + Hex(salt, kSaltLen) + "$" +
         Hex(hash, kHashLen);
}

// Malformed text gives false, but a failing derivation still throws DBException.
bool PasswordHash::Verify(const Password& password, const std::string& stored) {
  std::size_t a = stored.find('$');
  // A missing separator passes npos along to `c`, so one test covers all three.
  std::size_t b = a == std::string::npos ? a : stored.find('$', a + 1);
  std::size_t c = b == std::string::npos ? b : stored.find('$', b + 1);
  if (c == std::string::npos || stored.compare(0, a, kScheme) != 0) return false;
  std::string iterText = stored.substr(a + 1, b - a - 1);
  // strtoul would accept signs and leading blanks, so only digits pass. Eight of them reach at
  // most 99999999, which fits a 32-bit unsigned, and kMaxIterations itself has eight.
  if (iterText.empty() || iterText.size() > 8 || iterText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  unsigned iterations = static_cast<unsigned>(std::strtoul(iterText.c_str(), nullptr, 10));
  std::vector<unsigned char> salt, expected;
  // The length check on `expected` keeps the fixed-length comparison below within its buffer.
  if (iterations == 0 || iterations > kMaxIterations || !Unhex(stored.substr(b + 1, c - b - 1), salt) ||
      !Unhex(stored.substr(c + 1), expected) || expected.size() != kHashLen) {
    return false;
  }
  unsigned char hash[kHashLen];
  Derive(password, salt.data(), salt.size(), iterations, hash);
  return kstr::SecretsEqual(hash, expected.data(), kHashLen);
}

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr
