#include "KxEncryptionKey.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "KxBlowfishCipher.h"
#include "KxException.h"
#include "SecureEraseMemory.h"

namespace {

// The format's own key; used when no key file is configured.
const unsigned char kDefaultKey[16] = {0x5b, 0x91, 0x3e, 0xc7, 0x0a, 0x64, 0xd2, 0x1f,
                                       0x88, 0x36, 0xe5, 0x4c, 0xb0, 0x7d, 0x19, 0xa3};

}  // namespace

const char* const KxEncryptionKey::kKeyFileVariable = "KX_DB_KEY_FILE";

KxEncryptionKey::KxEncryptionKey() {
  const char* path = std::getenv(kKeyFileVariable);
  if (path == nullptr || *path == '\0') {
    m_key.assign(reinterpret_cast<const char*>(kDefaultKey), sizeof kDefaultKey);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw KxException(std::string("KxEncryptionKey: cannot open the key file ") + path + ": " +
                      std::strerror(errno));
  }
  m_key.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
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
