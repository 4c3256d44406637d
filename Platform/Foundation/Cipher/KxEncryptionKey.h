#ifndef KXENCRYPTIONKEY_H
#define KXENCRYPTIONKEY_H

#include <cstddef>
#include <string>

// The database key: the key under which the master database and the
// service's index files are enciphered (and the URL-database library's
// "filtering-server" key, so that a file one side writes the other reads).
//
// It is a setting: when the environment variable KX_DB_KEY_FILE names a
// file, the key is that file's bytes exactly as stored (1 to 72 bytes, no
// newline stripped); otherwise it is the default key of the format. The key
// is never logged or put into exception texts; the destructor wipes it.
// Each object reads the setting when it is constructed.
class KxEncryptionKey {
 public:
  static const char* const kKeyFileVariable;  // "KX_DB_KEY_FILE"

  // Throws KxException naming the file (not the key) when the variable is
  // set and the file cannot be read, is empty or is longer than 72 bytes.
  KxEncryptionKey();
  ~KxEncryptionKey();
  KxEncryptionKey(const KxEncryptionKey&) = delete;
  KxEncryptionKey& operator=(const KxEncryptionKey&) = delete;

  const unsigned char* GetKey() const { return reinterpret_cast<const unsigned char*>(m_key.data()); }
  std::size_t GetLength() const { return m_key.size(); }

 private:
  std::string m_key;
};

#endif
