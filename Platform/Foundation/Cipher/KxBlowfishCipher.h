#ifndef KXBLOWFISHCIPHER_H
#define KXBLOWFISHCIPHER_H

#include <cstddef>
#include <memory>

// Blowfish over single 8-byte blocks (ECB, no chaining, no padding): the
// block cipher of the database files and the service's index files. Each
// block is read as two big-endian 32-bit halves.
//
// The key schedule is built once by the constructor and wiped by the
// destructor. Encrypt and Decrypt only read the schedule, so one object may
// serve several threads at once. Not copyable.
class KxBlowfishCipher {
 public:
  static const std::size_t kBlockSize = 8;
  static const std::size_t kMaxKeyLength = 72;

  // Throws KxException when the key is empty or longer than 72 bytes.
  KxBlowfishCipher(const unsigned char* key, std::size_t length);
  ~KxBlowfishCipher();
  KxBlowfishCipher(const KxBlowfishCipher&) = delete;
  KxBlowfishCipher& operator=(const KxBlowfishCipher&) = delete;

  // One block in place.
  void Encrypt(unsigned char* block) const;
  void Decrypt(unsigned char* block) const;
  // Every whole 8-byte block of the first `length` bytes, in place; a final
  // partial block is left as it is.
  void EncryptBuffer(unsigned char* data, std::size_t length) const;
  void DecryptBuffer(unsigned char* data, std::size_t length) const;

 private:
  struct Schedule;
  std::unique_ptr<Schedule> m_schedule;
};

#endif
