#ifndef KXMEMORYOBFUSCATION_H
#define KXMEMORYOBFUSCATION_H

#include <cstddef>

// Scrambles cached bytes in memory under a key drawn from a random source
// when the object is built. Toggle is its own inverse for the same position;
// with obfuscation off it leaves the bytes alone. Toggle only reads the key,
// so concurrent calls are safe; SetObfuscate is not.
class KxMemoryObfuscation {
 public:
  static const size_t kTableSize = 2048;

  KxMemoryObfuscation();

  // `length` bytes that stand at `position` within their block.
  void Toggle(unsigned char* data, size_t length, size_t position) const;
  void SetObfuscate(bool on) { m_obfuscate = on; }
  bool GetObfuscate() const { return m_obfuscate; }

 private:
  unsigned char m_encryptionTable[kTableSize];
  bool m_obfuscate = true;
};

#endif
