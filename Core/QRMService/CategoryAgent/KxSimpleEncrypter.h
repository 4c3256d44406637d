#ifndef KXSIMPLEENCRYPTER_H
#define KXSIMPLEENCRYPTER_H

#include <string>

// A keyless, reversible scramble of a text. This is obfuscation, not
// protection: anyone with this code can undo it, so there is no key to
// configure or to keep secret. Stateless; safe on any thread.
class KxSimpleEncrypter {
 public:
  KxSimpleEncrypter() = default;

  // `out` receives the scrambled bytes of `in` (same length).
  void Encrypt(const std::string& in, std::string& out) const;
  // Undoes Encrypt.
  void Decrypt(const std::string& in, std::string& out) const;
};

#endif
