/*
 * Reads advance their own position, which appends leave alone.
 */
#include "KxStringDevice.h"

#include <algorithm>

ssize_t KxStringDevice::Read(char* buffer, size_t bytes) {
  // Also keeps the subtraction below from wrapping if the owner has shortened the string.
  if (m_readPos >= m_text.size()) return 0;
  size_t n = std::min(bytes, m_text.size() - m_readPos);
  m_text.copy(buffer, n, m_readPos);
  m_readPos += n;
  return static_cast<ssize_t>(n);
}

ssize_t KxStringDevice::Write(const char* buffer, size_t bytes) {
  m_text.append(buffer, bytes);
  return static_cast<ssize_t>(bytes);
}
