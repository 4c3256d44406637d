#ifndef KXFILE_H
#define KXFILE_H

#include <cstdint>
#include <cstdio>
#include <optional>

#include "KxDevice.h"
#include "KxPath.h"
#include "StdIOFile.h"

// A buffered file (stdio underneath). Modes: "rb", "r+b"/"rb+", "w+b"/"wb+",
// "wb", "ab"; any other mode is refused. Switching between reading and
// writing on an update mode needs no explicit seek: the file does it.
//
// Failures throw KxFileException, with the path and the system's reason.
// The end of the file is not a failure: Read returns 0 there, and ReadShort /
// ReadLong return how many bytes they got (fewer than asked, value untouched).
// Not thread-safe. The destructor closes the file without reporting.
class KxFile : public KxDevice {
 public:
  KxFile() = default;
  KxFile(const KxPath& path, const char* mode);  // opens; throws KxFileException

  // Up to `bytes` bytes; the count, 0 at the end.
  ssize_t Read(char* buffer, size_t bytes) override;
  // Writes every byte or throws; returns `bytes`.
  ssize_t Write(const char* buffer, size_t bytes) override;
  // Hands buffered output to the system; true (failures throw).
  bool Flush() override;
  // Flushes and closes; throws when buffered output could not be written.
  // Closing a file that is not open does nothing.
  void Close() override;
  // Like fseek; true (failures throw).
  bool Seek(ssize_t offset, int whence) override;
  // The position, -1 when not open or unknown.
  ssize_t Tell() override;

  // True when no byte is left to read at the current position.
  virtual bool AtEOF();
  // Closes a file that is open, then opens `path`.
  virtual void Open(const KxPath& path, const char* mode);
  // Moves forward `bytes` bytes.
  virtual void Skip(unsigned long bytes);
  // A big-endian u16 / u32: returns 2 / 4, or the number of bytes obtained
  // when the end came first (the value is then left as it was).
  virtual int ReadShort(unsigned short* value);
  virtual int ReadLong(unsigned int* value);
  // Big-endian; return 2 / 4.
  virtual int WriteShort(const unsigned short* value);
  virtual int WriteLong(const unsigned int* value);
  // Moves to the end of the file.
  virtual void GotoEOF();
  // Enciphered file classes switch their cipher with this; a plain file
  // stores bytes as they are and ignores it.
  virtual void SetEncryption(bool on);

  // The size of the file in bytes, including bytes written through this
  // object and not yet flushed.
  std::uint64_t GetSize();
  bool IsOpen() const { return m_file.has_value(); }

 private:
  enum class LastOp { kNone, kRead, kWrite };

  std::FILE* Handle(const char* what);
  int ReadUpTo(char* buffer, int bytes);
  void BeforeRead();
  void BeforeWrite();
  [[noreturn]] void Fail(const char* what, int error) const;

  std::optional<kstr::StdIOFile> m_file;
  KxPath m_path;
  bool m_writable = false;
  LastOp m_lastOp = LastOp::kNone;
};

#endif
