/*
 * Loads the key once, in the constructor, from the configured file or the built-in default, and
 * wipes it on destruction.
 */
#include "KxEncryptionKey.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "KxBlowfishCipher.h"
#include "KxException.h"
#include "SecureEraseMemory.h"
#include "../../DbKey/KxDefaultDbKey.h"

const char* const KxEncryptionKey::kKeyFileVariable = "KX_DB_KEY_FILE";

KxEncryptionKey::KxEncryptionKey() {
  const char* path = std::getenv(kKeyFileVariable);
  // A variable that is set but empty counts as not set.
  if (path == nullptr || *path == '\0') {
    m_key.assign(reinterpret_cast<const char*>(kx_default_db_key), sizeof kx_default_db_key);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw KxException(std::string("KxEncryptionKey: cannot open the key file ") + path + ": " +
                      std::strerror(errno));
  }
  // Stream buffer iterators skip no whitespace, so newlines and zero bytes stay part of the key.
  m_key.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    // The destructor does not run when the constructor throws, so each failure after the read
    // wipes the key itself.
    kstr::SecureEraseMemory(m_key.data(), m_key.size());
    throw KxException(std::string("KxEncryptionKey: cannot read the key file ") + path);
  }
  if (m_key.empty() || m_key.size() > KxBlowfishCipher::kMaxKeyLength) {
    std::size_t size = m_key.size();
    kstr::SecureEraseMemory(m_key.data(), m_key.size());
    throw KxException(std::string("KxEncryptionKey: the key file ") + path + " holds " + std::to_string(size) +
                      " bytes; a key has 1 to 72");
  }
}

KxEncryptionKey::~KxEncryptionKey() { kstr::SecureEraseMemory(m_key.data(), m_key.size()); }
