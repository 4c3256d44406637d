#ifndef KXENCRYPTEDINPUTFILE_H
#define KXENCRYPTEDINPUTFILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "KxBlowfishCipher.h"
#include "KxEncryptionKey.h"
#include "KxFile.h"

// Buffered reader of a file stored as independent 8-byte Blowfish blocks
// under the database key (or stored plain when deciphering is off). Hands
// out plain bytes and big-endian integers; positions are plaintext offsets.
//
// The buffer (constructor size rounded up to a multiple of 8) is filled
// strictly forward from where the last fill ended and deciphered whole. A
// seek inside the region the buffer holds costs no file read. Short reads at
// the end of the file are not exceptions: Read returns fewer bytes and
// ReadShort / ReadLong the count obtained. One thread at a time.
class KxEncryptedInputFile : public KxFile {
 public:
  // Throws KxException when the configured database key cannot be read.
  explicit KxEncryptedInputFile(long bufferSize);
  ~KxEncryptedInputFile() override;

  ssize_t Read(char* buffer, size_t count) override;
  // Not a writer: does nothing, returns 0.
  ssize_t Write(const char* buffer, size_t count) override;
  // Closes the file and frees the buffer.
  void Close() override;
  // Moves to the absolute position `offset` (the origin is not consulted).
  bool Seek(ssize_t offset, int origin) override;
  ssize_t Tell() override;
  bool AtEOF() override;
  // Allocates and clears the buffer, opens the file ("rb").
  void Open(const KxPath& path, const char* mode) override;
  void Skip(unsigned long count) override;
  // Big-endian; 2 / 4, or the count obtained at the end of the file. A short
  // read before the end throws cKXException "Failed to read 2 / 4 bytes".
  int ReadShort(unsigned short* value) override;
  int ReadLong(unsigned int* value) override;
  // Moves to the end of the file with an empty buffer.
  void GotoEOF() override;
  // Deciphering on or off; takes effect at the next buffer fill.
  void SetEncryption(bool on) override;

  // Appends a string (compact length, then the bytes). A length larger than
  // the bytes left in the file throws cKXException "Couldn't read raw data."
  // before anything is read.
  void ReadString(std::string& text);
  // Reads the next buffer from the file's current position.
  void FillBuffer();

  // Bytes between the position and the end of the file (0 past the end).
  std::uint64_t BytesLeft();
  // The file size found by Open.
  std::uint64_t GetFileSize() const { return m_fileSize; }
  long GetBufferSize() const { return m_bufferSize; }
  size_t GetCurrentIndex() const { return m_currentIndex; }
  ssize_t GetLastReadOffset() const { return m_lastReadOffset; }
  bool GetEncryption() const { return m_encryptionOn; }

 private:
  KxEncryptionKey m_key;
  KxBlowfishCipher m_cipher;
  size_t m_currentIndex = 0;
  size_t m_actualSize = 0;
  bool m_encryptionOn = true;
  std::unique_ptr<unsigned char[]> m_pBuffer;
  long m_bufferSize;
  ssize_t m_lastReadOffset = 0;
  std::uint64_t m_fileSize = 0;
};

#endif
