/*
 * Serves reads of an enciphered or plain file from one buffer that is refilled and deciphered as a
 * whole. Open must come first, since it allocates the buffer and records the file size. Read, Seek
 * and AtEOF call FillBuffer when the held region is used up or is not the one wanted, and the
 * integer and string readers are built on Read. The logical position is m_lastReadOffset plus
 * m_currentIndex, while the underlying file already stands at the end of the held region.
 */
#include "KxEncryptedInputFile.h"

#include <algorithm>
#include <cstring>

#include "KxCipherBuffer.h"
#include "KxEndian.h"
#include "KxDBDatabaseField.h"
#include "cKXException.h"

KxEncryptedInputFile::KxEncryptedInputFile(long bufferSize)
    : m_cipher(m_key.GetKey(), m_key.GetLength()), m_bufferSize(KxRoundUpToCipherBlock(bufferSize)) {}

KxEncryptedInputFile::~KxEncryptedInputFile() {
  try {
    Close();
  } catch (...) {
    // A reader has nothing to lose at close.
  }
}

void KxEncryptedInputFile::Open(const KxPath& path, const char* mode) {
  Close();
  // Allocated before the file is opened, so a failed allocation leaves no file open.
  m_pBuffer.reset(new (std::nothrow) unsigned char[static_cast<size_t>(m_bufferSize)]());
  if (!m_pBuffer) throw cKXException("KxEncryptedInputFile::Open()", "Failed to allocate the buffer.", "", 0);
  m_currentIndex = 0;
  m_actualSize = 0;
  m_lastReadOffset = 0;
  KxFile::Open(path, mode);
  m_fileSize = KxFile::GetSize();
}

void KxEncryptedInputFile::Close() {
  KxFile::Close();
  m_pBuffer.reset();
  m_currentIndex = 0;
  m_actualSize = 0;
}

void KxEncryptedInputFile::FillBuffer() {
  // Taken before the fill moves the file on, because Tell and Seek need the offset where the held
  // region starts.
  m_lastReadOffset = KxFile::Tell();
  m_actualSize = KxFillCipherBuffer(*this, m_pBuffer.get(), static_cast<size_t>(m_bufferSize),
                                    m_encryptionOn ? &m_cipher : nullptr);
  m_currentIndex = 0;
}

ssize_t KxEncryptedInputFile::Read(char* buffer, size_t count) {
  if (!m_pBuffer) return 0;
  size_t copied = 0;
  while (copied < count) {
    // A Seek past the end can leave the index beyond the valid bytes; the >= test catches that and
    // keeps the subtraction below from wrapping.
    if (m_currentIndex >= m_actualSize) {
      FillBuffer();
      if (m_actualSize == 0) break;
    }
    size_t piece = std::min(count - copied, m_actualSize - m_currentIndex);
    std::memcpy(buffer + copied, m_pBuffer.get() + m_currentIndex, piece);
    copied += piece;
    m_currentIndex += piece;
  }
  return static_cast<ssize_t>(copied);
}

ssize_t KxEncryptedInputFile::Write(const char*, size_t) { return 0; }

bool KxEncryptedInputFile::Seek(ssize_t offset, int) {
  if (offset < 0) offset = 0;
  // With a 104-byte buffer, offset 250 gives index 42 and base 208. Bases are multiples of the
  // buffer size, so deciphering starts on a block boundary.
  size_t index = static_cast<size_t>(offset) % static_cast<size_t>(m_bufferSize);
  ssize_t base = offset - static_cast<ssize_t>(index);
  if (!(m_actualSize > 0 && m_lastReadOffset == base)) {
    KxFile::Seek(base, SEEK_SET);
    FillBuffer();
  }
  m_currentIndex = index;
  return true;
}

ssize_t KxEncryptedInputFile::Tell() { return m_lastReadOffset + static_cast<ssize_t>(m_currentIndex); }

bool KxEncryptedInputFile::AtEOF() {
  if (m_currentIndex >= m_actualSize) {
    FillBuffer();
    return m_actualSize == 0 && KxFile::AtEOF();
  }
  return false;
}

void KxEncryptedInputFile::Skip(unsigned long count) { Seek(Tell() + static_cast<ssize_t>(count), SEEK_SET); }

int KxEncryptedInputFile::ReadShort(unsigned short* value) {
  char b[2];
  ssize_t got = Read(b, 2);
  if (got != 2) {
    // A short count is returned only at the end of the file, and *value then stays unchanged.
    if (!AtEOF()) throw cKXException("KxEncryptedInputFile::ReadShort()", "Failed to read 2 bytes", "", 0);
    return static_cast<int>(got);
  }
  *value = kx_endian::Get16(b);
  return 2;
}

int KxEncryptedInputFile::ReadLong(unsigned int* value) {
  char b[4];
  ssize_t got = Read(b, 4);
  if (got != 4) {
    if (!AtEOF()) throw cKXException("KxEncryptedInputFile::ReadLong()", "Failed to read 4 bytes", "", 0);
    return static_cast<int>(got);
  }
  *value = kx_endian::Get32(b);
  return 4;
}

void KxEncryptedInputFile::GotoEOF() {
  KxFile::Seek(0, SEEK_END);
  char c;
  KxFile::Read(&c, 1);
  m_lastReadOffset = KxFile::Tell();
  m_actualSize = 0;
  m_currentIndex = 0;
}

void KxEncryptedInputFile::SetEncryption(bool on) { m_encryptionOn = on; }

std::uint64_t KxEncryptedInputFile::BytesLeft() {
  ssize_t pos = Tell();
  // Tested before subtracting, as the unsigned difference would wrap for a position past the end.
  if (pos < 0 || static_cast<std::uint64_t>(pos) >= m_fileSize) return 0;
  return m_fileSize - static_cast<std::uint64_t>(pos);
}

void KxEncryptedInputFile::ReadString(std::string& text) {
  KxDBDatabaseExtValue<unsigned int, unsigned char> length;
  length.Read(*this);
  size_t left = static_cast<size_t>(length.GetValue());
  if (left == 0) return;
  if (left > BytesLeft()) throw cKXException("KxDBDatabaseField::Read()", "Couldn't read raw data.", "", 0);
  char piece[1024];
  while (left > 0) {
    // A length of 3000 is read as 1024, 1024 and 952 bytes; if a later piece fails, the earlier
    // ones stay in text.
    size_t want = std::min(left, sizeof piece);
    if (Read(piece, want) != static_cast<ssize_t>(want)) {
      throw cKXException("KxEncryptedInputFile::ReadString()", "Failed to read string", nullptr, 0);
    }
    text.append(piece, want);
    left -= want;
  }
}
