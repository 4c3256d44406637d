/*
 * Implements a byte device over a stdio stream and adds big-endian reads and writes that return
 * byte counts. Open looks the mode up in a table and creates the stream; operations that need an
 * open file get it through Handle, which throws when there is none, and report system errors
 * through Fail. m_lastOp remembers whether the stream last read or wrote, so a change of direction
 * gets its flush or seek first; a successful Seek or Skip clears it.
 */
#include "KxFile.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "BasicException.h"
#include "KxEndian.h"
#include "KxException.h"

namespace {

struct Mode {
  const char* name;
  const char* stdio;  // with "e": the descriptor is not inherited by exec'd children
  bool writable;
};

const Mode kModes[] = {
    {"rb", "rbe", false},  {"r+b", "r+be", true}, {"rb+", "r+be", true}, {"w+b", "w+be", true},
    {"wb+", "w+be", true}, {"wb", "wbe", true},   {"ab", "abe", true},
};

}  // namespace

KxFile::KxFile(const KxPath& path, const char* mode) { Open(path, mode); }

void KxFile::Fail(const char* what, int error) const {
  std::string text = std::string("KxFile::") + what + ": " + m_path.GetPath();
  text += ": " + std::string(std::strerror(error));
  throw KxFileException(text);
}

std::FILE* KxFile::Handle(const char* what) {
  if (!m_file) throw KxFileException(std::string("KxFile::") + what + ": file is not open");
  return m_file->Get();
}

void KxFile::Open(const KxPath& path, const char* mode) {
  // The old stream goes first, so a failed open leaves the object closed, not still on the
  // previous file.
  m_file.reset();
  m_path = path;
  m_lastOp = LastOp::kNone;
  const Mode* found = nullptr;
  for (const Mode& m : kModes) {
    if (mode && std::strcmp(mode, m.name) == 0) found = &m;
  }
  if (!found) {
    throw KxFileException("KxFile::Open: unsupported mode \"" + std::string(mode ? mode : "") + "\" for " +
                          path.GetPath());
  }
  try {
    m_file.emplace(path.c_str(), found->stdio);
  } catch (const kstr::SysException& e) {
    Fail("Open", e.GetError());
  }
  m_writable = found->writable;
}

void KxFile::Close() {
  if (!m_file) return;
  // Moved out before closing, so the object counts as closed even when the close fails and Fail
  // throws.
  kstr::StdIOFile f = std::move(*m_file);
  m_file.reset();
  try {
    f.Close();
  } catch (const kstr::SysException& e) {
    Fail("Close", e.GetError());
  }
}

// C requires a flush or a seek between output and input on an update stream.
void KxFile::BeforeRead() {
  if (m_lastOp == LastOp::kWrite && std::fflush(m_file->Get()) != 0) Fail("Read", errno);
  m_lastOp = LastOp::kRead;
}

void KxFile::BeforeWrite() {
  // Seeking by zero keeps the position and still meets the rule for going from input to output.
  if (m_lastOp == LastOp::kRead && ::fseeko(m_file->Get(), 0, SEEK_CUR) != 0) Fail("Write", errno);
  m_lastOp = LastOp::kWrite;
}

ssize_t KxFile::Read(char* buffer, size_t bytes) {
  std::FILE* f = Handle("Read");
  BeforeRead();
  size_t n = std::fread(buffer, 1, bytes, f);
  // A short count without an error is the end of the file and is returned as it is. The error flag
  // is cleared so that it cannot make a later short read look failed.
  if (n < bytes && std::ferror(f)) {
    int error = errno;
    std::clearerr(f);
    Fail("Read", error);
  }
  return static_cast<ssize_t>(n);
}

ssize_t KxFile::Write(const char* buffer, size_t bytes) {
  std::FILE* f = Handle("Write");
  BeforeWrite();
  if (std::fwrite(buffer, 1, bytes, f) != bytes) {
    int error = errno;
    std::clearerr(f);
    Fail("Write", error);
  }
  return static_cast<ssize_t>(bytes);
}

bool KxFile::Flush() {
  std::FILE* f = Handle("Flush");
  if (std::fflush(f) != 0) Fail("Flush", errno);
  return true;
}

bool KxFile::Seek(ssize_t offset, int whence) {
  std::FILE* f = Handle("Seek");
  if (::fseeko(f, static_cast<off_t>(offset), whence) != 0) Fail("Seek", errno);
  m_lastOp = LastOp::kNone;
  return true;
}

ssize_t KxFile::Tell() {
  if (!m_file) return -1;
  off_t pos = ::ftello(m_file->Get());
  return pos < 0 ? -1 : static_cast<ssize_t>(pos);
}

// Looks one byte ahead and pushes it back, so the next read still gets it. This counts as a read,
// so a write that follows seeks first.
bool KxFile::AtEOF() {
  std::FILE* f = Handle("AtEOF");
  BeforeRead();
  int c = std::getc(f);
  if (c == EOF) {
    if (std::ferror(f)) {
      int error = errno;
      std::clearerr(f);
      Fail("AtEOF", error);
    }
    return true;
  }
  std::ungetc(c, f);
  return false;
}

void KxFile::Skip(unsigned long bytes) {
  std::FILE* f = Handle("Skip");
  if (::fseeko(f, static_cast<off_t>(bytes), SEEK_CUR) != 0) Fail("Skip", errno);
  m_lastOp = LastOp::kNone;
}

void KxFile::GotoEOF() { Seek(0, SEEK_END); }

void KxFile::SetEncryption(bool) {}

// Unlike ReadExactly, returns a short count at the end of the file; a read error still throws from
// Read.
int KxFile::ReadUpTo(char* buffer, int bytes) {
  int got = 0;
  while (got < bytes) {
    ssize_t n = Read(buffer + got, static_cast<size_t>(bytes - got));
    if (n <= 0) break;
    got += static_cast<int>(n);
  }
  return got;
}

int KxFile::ReadShort(unsigned short* value) {
  char b[2];
  int got = ReadUpTo(b, 2);
  // With one byte left in the file the result is 1 and *value stays unset, so callers check the
  // count first.
  if (got == 2) *value = kx_endian::Get16(b);
  return got;
}

int KxFile::ReadLong(unsigned int* value) {
  char b[4];
  int got = ReadUpTo(b, 4);
  if (got == 4) *value = kx_endian::Get32(b);
  return got;
}

int KxFile::WriteShort(const unsigned short* value) {
  char b[2];
  kx_endian::Put16(b, *value);
  // Write throws unless all bytes were accepted, so the fixed count is returned only on success.
  Write(b, sizeof b);
  return 2;
}

int KxFile::WriteLong(const unsigned int* value) {
  char b[4];
  kx_endian::Put32(b, *value);
  Write(b, sizeof b);
  return 4;
}

std::uint64_t KxFile::GetSize() {
  std::FILE* f = Handle("GetSize");
  // Written bytes may still sit in the stdio buffer, where fstat does not see them: 10 bytes just
  // written to an empty file could count as 0.
  if (m_writable && m_lastOp == LastOp::kWrite && std::fflush(f) != 0) Fail("GetSize", errno);
  struct stat st;
  if (::fstat(fileno(f), &st) != 0) Fail("GetSize", errno);
  return static_cast<std::uint64_t>(st.st_size);
}
