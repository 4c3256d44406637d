#ifndef KXBROVLEPASSWORD_H
#define KXBROVLEPASSWORD_H

#include <string>

#include "KxWString.h"

// A password in the framework's stored form: the upper-case hex text of
// Blowfish-ECB under the framework key of the password's UTF-8 bytes,
// padded with zero bytes to a multiple of 8. The form is deterministic (the
// same text always gives the same stored form, which other parts use as a
// key they must find again on the next run).
//
// THIS IS OBFUSCATION, NOT PROTECTION: the key is known to every install.
// It keeps passwords out of plain sight in records and files, nothing more.
// The key is a setting: the environment variable KX_BROVLE_PASSWORD_KEY
// (4 to 56 bytes) or SetKey; its default is the built-in value, which every
// peer must share to read the stored forms.
//
// A plain value; the key setting is process-wide and thread-safe.
class KxBROVLEPassword {
 public:
  KxBROVLEPassword() = default;
  // `enciphered`: `text` is already the stored form; else it is the plain
  // password and is enciphered now.
  KxBROVLEPassword(const KxWString& text, bool enciphered);

  // The plain password. Throws KxException for a stored form that is not
  // hex of whole blocks. Zero bytes at the end are padding and are dropped.
  KxWString Decrypt() const;
  const KxWString& GetEncryptedPassword() const { return m_stored; }
  void SetPassword(const KxWString& text, bool enciphered);

  // Replaces the key (empty: back to the environment or the built-in one).
  // Throws KxException when it is not 4 to 56 bytes long.
  static void SetKey(const std::string& key);

 private:
  KxWString m_stored;
};

#endif
