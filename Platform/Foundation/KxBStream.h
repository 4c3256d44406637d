#ifndef KXBSTREAM_H
#define KXBSTREAM_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KxDevice;
class KxTrace;

// A buffered binary stream over a device, which must outlive the stream.
//
// Integers are written and read big-endian with exactly their width: u8 1
// byte, u16/i16 2, u32/i32 4, u64/i64 8. Text (`<<` of a char, C string or
// std::string, and WriteString) goes out as its bytes only: no length, no
// terminator. Output collects in a buffer until Flush (or until the buffer is
// full); nothing reaches the device before that.
//
// Failures: an extraction that cannot get all its bytes, and every failed
// write or flush, throw KxStreamException (exceptions that the device throws
// come out as KxStreamException too). ReadExactly and ReadLine report the end
// of the input by returning false instead. Not thread-safe.
class KxBStream {
 public:
  explicit KxBStream(KxDevice& device);
  KxBStream(const KxBStream&) = delete;
  KxBStream& operator=(const KxBStream&) = delete;
  // Writes out buffered output, ignoring a failure; call Flush to see it.
  // Hands a traced stream's gathered bytes to its trace.
  virtual ~KxBStream();

  KxBStream& operator<<(unsigned char value);
  KxBStream& operator<<(std::uint16_t value);
  KxBStream& operator<<(std::int16_t value);
  KxBStream& operator<<(std::uint32_t value);
  KxBStream& operator<<(std::int32_t value);
  KxBStream& operator<<(std::uint64_t value);
  KxBStream& operator<<(std::int64_t value);
  // A bool has no wire width of its own: write it as an unsigned char.
  KxBStream& operator<<(bool value) = delete;
  // Text: the bytes only.
  KxBStream& operator<<(char c);
  KxBStream& operator<<(const char* text);  // null writes nothing
  KxBStream& operator<<(const std::string& text);

  KxBStream& operator>>(unsigned char& value);
  KxBStream& operator>>(std::uint16_t& value);
  KxBStream& operator>>(std::int16_t& value);
  KxBStream& operator>>(std::uint32_t& value);
  KxBStream& operator>>(std::int32_t& value);
  KxBStream& operator>>(std::uint64_t& value);
  KxBStream& operator>>(std::int64_t& value);

  // The string's bytes, no length prefix.
  void WriteString(const std::string& text);
  void Write(const char* buffer, size_t bytes);
  // Each character as a big-endian 32-bit unit; the caller writes the count.
  void WriteWString(const std::wstring& text);

  // Replaces `text` with exactly `count` bytes; throws KxStreamException when
  // the input ends first.
  void ReadString(std::string& text, size_t count);
  // As ReadString, but into `text`'s own buffer: a string kept from request
  // to request reads without allocating once it is long enough. When the
  // input ends first, `text` holds the bytes that came.
  void ReadStringInto(std::string& text, size_t count);
  // Replaces `text` with `count` big-endian 32-bit units; throws as above.
  void ReadWString(std::wstring& text, size_t count);
  // Exactly `bytes` bytes: true when all arrived, false when the input ended
  // (or the device failed) first.
  [[nodiscard]] bool ReadExactly(char* buffer, size_t bytes);
  // What is at hand, up to `bytes`: the count, 0 at the end, negative when
  // the device failed. Waits on the device only when nothing is buffered.
  ssize_t Read(char* buffer, size_t bytes);
  // One line into `line` without its terminator (LF or CR LF). At most
  // `maxLength` characters are kept; the rest of a longer line is read and
  // dropped. A last line without terminator counts as a line. False, with
  // `line` empty, when the input is at its end.
  [[nodiscard]] bool ReadLine(std::string& line, size_t maxLength);
  // True when input read ahead from the device waits in the buffer (a wait
  // for the device to turn readable would miss it).
  bool HasBufferedInput() const { return m_inPos < m_inEnd; }

  // Writes out buffered output and flushes the device; a traced stream then
  // records what it gathered.
  virtual void Flush();
  // Ready for the next exchange on the same device: output still buffered is
  // written out, input read ahead from the previous exchange is dropped.
  void Reset();

 protected:
  // A traced stream: while `trace` is set and enabled, the bytes the reader
  // takes out and the writer puts in gather, one direction at a time, and go
  // to the trace as one record when the direction changes, on Flush or Reset,
  // at destruction, or when 1 MiB has gathered.
  KxBStream(KxDevice& device, KxTrace* trace);

 private:
  void Put(const char* data, size_t bytes);
  void Get(char* data, size_t bytes, const char* what);
  size_t GetUpTo(char* data, size_t bytes);
  bool Fill();
  // The input buffer, allocated on first use.
  char* InBuffer();
  ssize_t DeviceRead(char* buffer, size_t bytes);
  void DeviceWrite(const char* buffer, size_t bytes);
  void WriteOut();
  // Gathers bytes moved in `direction` for the trace (only when traced).
  void Gather(const char* buffer, size_t bytes, int direction);
  void EmitGathered();

  KxDevice& m_device;
  KxTrace* m_trace;
  std::unique_ptr<char[]> m_in;  // kBufferSize bytes, not zeroed: a stream per message
  size_t m_inPos = 0;
  size_t m_inEnd = 0;
  std::vector<char> m_out;
  std::string m_gathered;
  int m_gatheredDirection = 0;
};

#endif
