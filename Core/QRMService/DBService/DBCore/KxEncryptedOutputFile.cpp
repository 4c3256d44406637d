/*
 * Collects written bytes in one buffer-sized region of the file and writes that region out when it
 * is full, left or flushed. While a region is in use, the underlying file stands at its start, so
 * FlushBuffer can overwrite it in place; FillBuffer and Seek set up that position. m_currentOffset
 * is the place inside the region, m_currentFilePos the logical position and m_realDataSize the
 * logical end. Open must come before Write, since it allocates the buffer.
 */
#include "KxEncryptedOutputFile.h"

#include <cstring>

#include "KxCipherBuffer.h"
#include "KxEndian.h"
#include "KxException.h"
#include "cKXException.h"

KxEncryptedOutputFile::KxEncryptedOutputFile(long bufferSize)
    : m_cipher(m_key.GetKey(), m_key.GetLength()), m_bufferSize(KxRoundUpToCipherBlock(bufferSize)) {}

KxEncryptedOutputFile::~KxEncryptedOutputFile() {
  try {
    Close();
  } catch (...) {
    // Destructors cannot report; callers that care call Close.
  }
}

void KxEncryptedOutputFile::Open(const KxPath& path, const char* mode) {
  Close();
  KxFile::Open(path, mode);
  m_pBuffer.reset(new (std::nothrow) unsigned char[static_cast<size_t>(m_bufferSize)]());
  if (!m_pBuffer) {
    KxFile::Close();
    throw KxException("KxEncryptedOutputFile::Open() Failed to allocate the buffer.");
  }
  m_open = true;
  m_dirty = false;
  m_currentOffset = 0;
  // The stored size counts block padding, so reopening a file of 601 written bytes, stored as 608,
  // appends at 608.
  m_realDataSize = static_cast<std::int64_t>(KxFile::GetSize());
  m_physicalEndOfFile = m_realDataSize;
  m_currentFilePos = m_realDataSize;
  // Stand on the region that holds the end, so appending keeps its bytes.
  Seek(m_realDataSize, SEEK_SET);
}

void KxEncryptedOutputFile::FillBuffer() {
  ssize_t base = KxFile::Tell();
  KxFillCipherBuffer(*this, m_pBuffer.get(), static_cast<size_t>(m_bufferSize),
                     m_encryptionOn ? &m_cipher : nullptr);
  KxFile::Seek(base, SEEK_SET);
}

ssize_t KxEncryptedOutputFile::Write(const char* data, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // A full buffer waits for the next byte, so 512 bytes through a 256-byte buffer flush once
    // here and once in Close.
    if (m_currentOffset >= static_cast<size_t>(m_bufferSize)) {
      FlushBuffer();
      // The next region: load what the file already holds there, else start
      // from zeros.
      if (m_currentFilePos < m_realDataSize) {
        FillBuffer();
      } else {
        std::memset(m_pBuffer.get(), 0, static_cast<size_t>(m_bufferSize));
      }
      m_currentOffset = 0;
    }
    m_pBuffer[m_currentOffset++] = static_cast<unsigned char>(data[i]);
    ++m_currentFilePos;
    m_dirty = true;
    if (m_currentFilePos > m_realDataSize) m_realDataSize = m_currentFilePos;
  }
  return static_cast<ssize_t>(count);
}

void KxEncryptedOutputFile::FlushBuffer() {
  if (!m_dirty) return;
  // Cleared before the buffer is enciphered in place, so that after a failed write a later flush
  // cannot encipher the same bytes again.
  m_dirty = false;
  const size_t size = static_cast<size_t>(m_bufferSize);
  if (m_encryptionOn) m_cipher.EncryptBuffer(m_pBuffer.get(), size);
  if (InLastBlock()) m_physicalEndOfFile += m_bufferSize;
  ssize_t written = KxFile::Write(reinterpret_cast<const char*>(m_pBuffer.get()), size);
  KxFile::Flush();
  if (written != static_cast<ssize_t>(size)) {
    throw cKXException("KxEncryptedOutputFile::FlushBuffer()", "Failed to flush the buffer - 2", "", 0);
  }
  // A partly filled buffer stays in use, so it is deciphered again and the file steps back to the
  // region's start. A full one is left as written, since Write replaces its contents before
  // storing another byte.
  if (m_currentOffset < size) {
    if (m_encryptionOn) m_cipher.DecryptBuffer(m_pBuffer.get(), size);
    KxFile::Seek(KxFile::Tell() - static_cast<ssize_t>(size), SEEK_SET);
  }
}

bool KxEncryptedOutputFile::Flush() {
  FlushBuffer();
  return true;
}

bool KxEncryptedOutputFile::Seek(ssize_t offset, int) {
  FlushBuffer();
  if (offset < 0) offset = 0;
  if (offset > m_realDataSize) offset = static_cast<ssize_t>(m_realDataSize);
  m_currentFilePos = offset;
  size_t index = static_cast<size_t>(offset) % static_cast<size_t>(m_bufferSize);
  KxFile::Seek(offset - static_cast<ssize_t>(index), SEEK_SET);
  FillBuffer();
  m_currentOffset = index;
  return true;
}

ssize_t KxEncryptedOutputFile::Tell() { return static_cast<ssize_t>(m_currentFilePos); }

void KxEncryptedOutputFile::GotoEOF() { Seek(static_cast<ssize_t>(m_realDataSize), SEEK_SET); }

void KxEncryptedOutputFile::SetEncryption(bool on) {
  if (on == m_encryptionOn) return;
  // The held region was deciphered under the old setting; reload it.
  FlushBuffer();
  // Switched after the flush, so pending bytes go out under the setting they were written with.
  m_encryptionOn = on;
  if (m_open) Seek(static_cast<ssize_t>(m_currentFilePos), SEEK_SET);
}

void KxEncryptedOutputFile::Close() {
  if (!m_open) return;
  const long full = m_bufferSize;
  if (m_currentOffset < static_cast<size_t>(m_bufferSize)) {
    // Shrinks the last write to the blocks in use: offset 89 writes 96 bytes. Nothing beyond
    // m_currentOffset can be unsaved, because Seek flushes before it moves back.
    m_bufferSize = KxRoundUpToCipherBlock(static_cast<long>(m_currentOffset));
  }
  if (m_currentOffset == 0) m_bufferSize = full;  // nothing in this region
  try {
    if (m_currentOffset > 0) FlushBuffer();
  } catch (...) {
    // The next Open needs the full size again, and clearing m_open makes the destructor's Close
    // return at once.
    m_bufferSize = full;
    m_open = false;
    m_pBuffer.reset();
    try {
      // A failure here is dropped so that the flush error is the one rethrown.
      KxFile::Close();
    } catch (...) {
    }
    throw;
  }
  m_bufferSize = full;
  m_open = false;
  m_pBuffer.reset();
  KxFile::Close();
}

int KxEncryptedOutputFile::WriteShort(const unsigned short* value) {
  char b[2];
  kx_endian::Put16(b, *value);
  if (Write(b, 2) != 2) throw cKXException("KxEncryptedOutputFile::WriteShort()", "Failed to write 2 bytes", "", 0);
  return 2;
}

int KxEncryptedOutputFile::WriteLong(const unsigned int* value) {
  char b[4];
  kx_endian::Put32(b, *value);
  if (Write(b, 4) != 4) throw cKXException("KxEncryptedOutputFile::WriteLong()", "Failed to write 4 bytes", "", 0);
  return 4;
}
