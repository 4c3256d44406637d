#ifndef KSTR_POLICYDB_AUTHTOKEN_H
#define KSTR_POLICYDB_AUTHTOKEN_H

#include <string>
#include <vector>

#include "DataInputStream.h"
#include "DataOutputStream.h"

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// The opaque proof of a logon. Its bytes are wiped on release; never log it.
// Wire form: a unit length and the bytes.
class AuthToken {
 public:
  AuthToken() = default;
  explicit AuthToken(std::vector<unsigned char> bytes) : m_bytes(std::move(bytes)) {}
  explicit AuthToken(DataInputStream& in) : m_bytes(in.GetBytes()) {}
  AuthToken(const AuthToken& o) : m_bytes(o.m_bytes) {}
  AuthToken& operator=(const AuthToken& o);
  ~AuthToken();

  void SaveTo(DataOutputStream& out) const { out.PutBytes(m_bytes.data(), m_bytes.size()); }
  const std::vector<unsigned char>& Bytes() const { return m_bytes; }
  bool Empty() const { return m_bytes.empty(); }
  bool operator==(const AuthToken& o) const { return m_bytes == o.m_bytes; }

  // Lower-case hex SHA-256 of the bytes: what a store keeps instead of them.
  std::string Digest() const;

  // A new token of n random bytes (OpenSSL RAND_bytes).
  static AuthToken Generate(std::size_t n = 32);

 private:
  void Wipe();
  std::vector<unsigned char> m_bytes;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
