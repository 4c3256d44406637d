/*
 * Fills the key table four bytes per random draw, then XORs data against it, repeating every 2048
 * bytes: position 2050 uses entry 2.
 */
#include "KxMemoryObfuscation.h"

#include <random>

KxMemoryObfuscation::KxMemoryObfuscation() {
  std::random_device rd;
  for (size_t i = 0; i < kTableSize; i += 4) {
    unsigned int r = rd();
    for (size_t j = 0; j < 4; ++j) m_encryptionTable[i + j] = static_cast<unsigned char>(r >> (8 * j));
  }
}

void KxMemoryObfuscation::Toggle(unsigned char* data, size_t length, size_t position) const {
  if (!m_obfuscate) return;
  for (size_t i = 0; i < length; ++i) data[i] ^= m_encryptionTable[(position + i) % kTableSize];
}
