#ifndef KSTR_POLICYDB_PASSWORDHASH_H
#define KSTR_POLICYDB_PASSWORDHASH_H

#include <string>

#include "Password.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// Salted, slow hashes of passwords that are only ever checked.
// Stored form: "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
class PasswordHash {
 public:
  static constexpr unsigned kDefaultIterations = 10000;

  // A new stored form with a fresh random salt.
  static std::string Make(const Password& password, unsigned iterations = kDefaultIterations);
  // True when `password` matches `stored`; false for a malformed stored form.
  static bool Verify(const Password& password, const std::string& stored);
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
