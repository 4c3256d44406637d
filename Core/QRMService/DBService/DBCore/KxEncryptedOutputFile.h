#ifndef KXENCRYPTEDOUTPUTFILE_H
#define KXENCRYPTEDOUTPUTFILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "KxBlowfishCipher.h"
#include "KxEncryptionKey.h"
#include "KxFile.h"

// Buffered writer of a file stored as independent 8-byte Blowfish blocks
// under the database key (or plain when enciphering is off). Bytes collect
// in a buffer (constructor size rounded up to a multiple of 8) that is
// enciphered and written whole; Close writes the rest in whole 8-byte
// blocks, so a file written from its start is its logical size rounded up to
// a multiple of 8. Seek goes back to rewrite earlier bytes: it loads the
// region it lands in, and a rewrite that runs into the next region loads
// that region first, so bytes not rewritten stay as they were.
//
// Failures of the file pass through as KxFileException; a short write of the
// buffer throws cKXException. One thread at a time; the destructor closes
// without reporting (call Close to see failures).
class KxEncryptedOutputFile : public KxFile {
 public:
  // Throws KxException when the configured database key cannot be read.
  explicit KxEncryptedOutputFile(long bufferSize);
  ~KxEncryptedOutputFile() override;

  // Appends at the logical position; returns count.
  ssize_t Write(const char* data, size_t count) override;
  // Writes the buffer out when dirty; true.
  bool Flush() override;
  void Close() override;
  // Flushes, then moves to `offset` clamped to the logical size (the origin
  // is not consulted).
  bool Seek(ssize_t offset, int origin) override;
  ssize_t Tell() override;
  // Opens ("w+b" for a new file, "r+b" to rewrite one) and stands at the
  // file's end.
  void Open(const KxPath& path, const char* mode) override;
  int WriteShort(const unsigned short* value) override;
  int WriteLong(const unsigned int* value) override;
  void GotoEOF() override;
  void SetEncryption(bool on) override;

  void FlushBuffer();
  // Loads the buffer region at the file's current position (the file is
  // moved back to the region's start afterwards).
  void FillBuffer();
  bool InLastBlock() const { return m_currentFilePos > m_physicalEndOfFile; }

  std::int64_t GetRealDataSize() const { return m_realDataSize; }
  long GetBufferSize() const { return m_bufferSize; }
  bool IsOpenForWriting() const { return m_open; }

 private:
  KxEncryptionKey m_key;
  KxBlowfishCipher m_cipher;
  std::unique_ptr<unsigned char[]> m_pBuffer;
  size_t m_currentOffset = 0;
  std::int64_t m_physicalEndOfFile = 0;
  bool m_encryptionOn = true;
  bool m_open = false;
  long m_bufferSize;
  bool m_dirty = false;
  std::int64_t m_realDataSize = 0;
  std::int64_t m_currentFilePos = 0;
};

#endif
