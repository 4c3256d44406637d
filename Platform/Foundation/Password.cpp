#include "Password.h"

#include "SecureEraseMemory.h"

namespace kstr {

Password::Password(std::string_view clear) {
  m_bytes.reserve(clear.size());
  for (char c : clear) m_bytes.push_back(static_cast<unsigned char>(c));
}

Password::Password(const Password& o) : m_bytes(o.m_bytes) {}

Password& Password::operator=(const Password& o) {
  if (this != &o) {
    clear();
    m_bytes = o.m_bytes;
  }
  return *this;
}

Password::~Password() { clear(); }

void Password::append(unsigned char c) {
  if (m_bytes.size() == m_bytes.capacity()) {
    // Grow by hand so the old buffer is wiped before it is freed.
    std::vector<unsigned char> bigger;
    bigger.reserve(m_bytes.capacity() < 16 ? 16 : m_bytes.capacity() * 2);
    bigger.assign(m_bytes.begin(), m_bytes.end());
    clear();
    m_bytes.swap(bigger);
  }
  m_bytes.push_back(c);
}

void Password::clear() {
  if (!m_bytes.empty()) SecureEraseMemory(m_bytes.data(), m_bytes.size());
  m_bytes.clear();
}

bool Password::operator==(const Password& o) const {
  if (m_bytes.size() != o.m_bytes.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < m_bytes.size(); ++i) diff |= m_bytes[i] ^ o.m_bytes[i];
  return diff == 0;
}

}  // namespace kstr
