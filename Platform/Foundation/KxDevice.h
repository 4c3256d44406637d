#ifndef KXDEVICE_H
#define KXDEVICE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// An abstract byte device (file, socket, memory). Not thread-safe: one thread
// uses a device at a time unless a subclass says otherwise.
//
// Read and Write move what they can and report it; the exact and integer
// forms built on them either move every byte or throw KxStreamException, so a
// caller never sees success with bytes left unset. Integers travel big-endian.
class KxDevice {
 public:
  KxDevice() = default;
  KxDevice(const KxDevice&) = delete;
  KxDevice& operator=(const KxDevice&) = delete;
  virtual ~KxDevice();

  // Up to `bytes` bytes into `buffer`: the count read, 0 at the end, negative
  // on a failure the device reports by result.
  virtual ssize_t Read(char* buffer, size_t bytes) = 0;
  // Up to `bytes` bytes from `buffer`: the count written, 0 or negative when
  // nothing could be written.
  virtual ssize_t Write(const char* buffer, size_t bytes) = 0;
  // Hands buffered output to the system; true on success.
  virtual bool Flush() = 0;
  virtual void Close() = 0;
  // Moves the position like lseek; a device that cannot seek returns false.
  virtual bool Seek(ssize_t offset, int whence);
  // The current position, -1 when unknown (the default).
  virtual ssize_t Tell();

  // Writes all bytes, calling Write until done; throws KxStreamException when
  // Write makes no progress.
  virtual void WriteExactly(const char* buffer, size_t bytes);
  virtual void WriteUInt64(std::uint64_t value);
  virtual void WriteUInt32(std::uint32_t value);
  virtual void WriteUInt16(std::uint16_t value);
  // Reads exactly `bytes` bytes; throws KxStreamException when the device
  // ends or fails first (the buffer's content is then unspecified).
  virtual void ReadExactly(char* buffer, size_t bytes);
  virtual std::uint64_t ReadUInt64();
  virtual std::uint32_t ReadUInt32();
  virtual std::uint16_t ReadUInt16();
};

#endif
