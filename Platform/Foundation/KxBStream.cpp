/*
 * Moves bytes between callers and a device through an output and an input buffer of 16 KiB each.
 * Writers funnel into Put, which sends through WriteOut or DeviceWrite; the extractors and counted
 * reads go through GetUpTo, which refills with Fill. Read and ReadLine take from the same input
 * buffer, so the calls can be mixed without losing bytes. Gather records bytes as callers put or
 * take them, not as the device moves them, and EmitGathered hands them to the trace.
 */
#include "KxBStream.h"

#include <algorithm>
#include <cstring>

#include "KxDevice.h"
#include "KxEndian.h"
#include "KxException.h"
#include "KxTrace.h"

namespace {

// Large enough for a whole message of the protocols that use the stream, so a
// trace record usually holds one message.
constexpr size_t kBufferSize = 16 * 1024;

const int kReceived = 0;
const int kSent = 1;

// A stream that only ever moves one way still hands its bytes on.
constexpr size_t kMaxRecord = 1024 * 1024;

}  // namespace

KxBStream::KxBStream(KxDevice& device) : KxBStream(device, nullptr) {}

// Each buffer is allocated on its first use: many streams only ever move
// bytes one way.
KxBStream::KxBStream(KxDevice& device, KxTrace* trace) : m_device(device), m_trace(trace) {}

KxBStream::~KxBStream() {
  // Separate try blocks, so that a failed write does not keep the gathered bytes from the trace.
  try {
    WriteOut();
  } catch (...) {
    // A destructor cannot report; callers that care call Flush first.
  }
  try {
    EmitGathered();
  } catch (...) {
    // A trace must not take the stream's owner down.
  }
}

// ---- output ----

void KxBStream::Put(const char* data, size_t bytes) {
  // Gathered before any device call, so the trace also holds bytes whose write then fails.
  if (m_trace) Gather(data, bytes, kSent);
  // Older bytes go out first to keep the order. With 16000 buffered, 500 more exceed 16384, so the
  // 16000 are written and the 500 start the buffer anew; a block of 16384 or more would go
  // straight to the device.
  if (m_out.size() + bytes > kBufferSize) {
    WriteOut();
    if (bytes >= kBufferSize) {
      DeviceWrite(data, bytes);
      return;
    }
  }
  if (m_out.capacity() == 0) m_out.reserve(kBufferSize);
  m_out.insert(m_out.end(), data, data + bytes);
}

void KxBStream::WriteOut() {
  if (m_out.empty()) return;
  // Cleared also on a failure: the bytes are gone, not sent twice. The
  // buffer keeps its capacity for the next message.
  struct Clear {
    std::vector<char>& out;
    ~Clear() { out.clear(); }
  } clear{m_out};
  DeviceWrite(m_out.data(), m_out.size());
}

void KxBStream::DeviceWrite(const char* buffer, size_t bytes) {
  try {
    m_device.WriteExactly(buffer, bytes);
  } catch (const KxStreamException&) {
    // Passed on unchanged, which keeps the device's own message; other exceptions are converted
    // below.
    throw;
  } catch (const std::exception& e) {
    throw KxStreamException(std::string("KxBStream: write failed: ") + e.what());
  }
}

void KxBStream::Flush() {
  WriteOut();
  // Emitted before the device flush, so the record is made even when that flush fails. If WriteOut
  // throws, the bytes stay gathered for a later emit.
  EmitGathered();
  bool ok;
  try {
    ok = m_device.Flush();
  } catch (const KxStreamException&) {
    throw;
  } catch (const std::exception& e) {
    throw KxStreamException(std::string("KxBStream: flush failed: ") + e.what());
  }
  if (!ok) throw KxStreamException("KxBStream: flush failed");
}

void KxBStream::Reset() {
  WriteOut();
  EmitGathered();
  // Equal positions mean an empty buffer, so the next read goes to the device.
  m_inPos = m_inEnd = 0;
}

KxBStream& KxBStream::operator<<(unsigned char value) {
  char c = static_cast<char>(value);
  Put(&c, 1);
  return *this;
}

KxBStream& KxBStream::operator<<(std::uint16_t value) {
  char b[2];
  kx_endian::Put16(b, value);
  Put(b, sizeof b);
  return *this;
}

// The cast keeps the bit pattern: -2 goes out as 0xFFFE, and the matching extraction casts it
// back.
KxBStream& KxBStream::operator<<(std::int16_t value) { return *this << static_cast<std::uint16_t>(value); }

KxBStream& KxBStream::operator<<(std::uint32_t value) {
  char b[4];
  kx_endian::Put32(b, value);
  Put(b, sizeof b);
  return *this;
}

KxBStream& KxBStream::operator<<(std::int32_t value) { return *this << static_cast<std::uint32_t>(value); }

KxBStream& KxBStream::operator<<(std::uint64_t value) {
  char b[8];
  kx_endian::Put64(b, value);
  Put(b, sizeof b);
  return *this;
}

KxBStream& KxBStream::operator<<(std::int64_t value) { return *this << static_cast<std::uint64_t>(value); }

KxBStream& KxBStream::operator<<(char c) {
  Put(&c, 1);
  return *this;
}

KxBStream& KxBStream::operator<<(const char* text) {
  // Stops at the first zero byte, while the std::string overload also sends embedded ones.
  if (text) Put(text, std::strlen(text));
  return *this;
}

KxBStream& KxBStream::operator<<(const std::string& text) {
  Put(text.data(), text.size());
  return *this;
}

void KxBStream::WriteString(const std::string& text) { Put(text.data(), text.size()); }

void KxBStream::Write(const char* buffer, size_t bytes) { Put(buffer, bytes); }

void KxBStream::WriteWString(const std::wstring& text) {
  for (wchar_t c : text) *this << static_cast<std::uint32_t>(c);
}

// ---- input ----

void KxBStream::Gather(const char* buffer, size_t bytes, int direction) {
  if (!m_trace->isTraceEnabled()) {
    // Dropped so that bytes from before the trace was switched off do not join a record made after
    // it is on again.
    m_gathered.clear();
    return;
  }
  if (bytes == 0) return;
  // Must come before the direction is updated, because EmitGathered labels the old bytes with
  // m_gatheredDirection.
  if (direction != m_gatheredDirection) EmitGathered();
  m_gatheredDirection = direction;
  m_gathered.append(buffer, bytes);
  // Tested after appending, so a record can exceed the limit by part of the last piece.
  if (m_gathered.size() >= kMaxRecord) EmitGathered();
}

void KxBStream::EmitGathered() {
  // Gather is called only with a trace set, so without one this return is taken before m_trace is
  // used.
  if (m_gathered.empty()) return;
  if (m_trace->isTraceEnabled()) m_trace->dataTrace(m_gathered.data(), m_gathered.size(), m_gatheredDirection);
  m_gathered.clear();
}

ssize_t KxBStream::DeviceRead(char* buffer, size_t bytes) {
  ssize_t n;
  try {
    n = m_device.Read(buffer, bytes);
  } catch (const KxStreamException&) {
    throw;
  } catch (const std::exception& e) {
    throw KxStreamException(std::string("KxBStream: read failed: ") + e.what());
  }
  return n;
}

char* KxBStream::InBuffer() {
  if (!m_in) m_in = std::make_unique_for_overwrite<char[]>(kBufferSize);
  return m_in.get();
}

bool KxBStream::Fill() {
  ssize_t n = DeviceRead(InBuffer(), kBufferSize);
  // End of input and a device error look the same to callers of Fill. The positions stay equal, so
  // a later read asks the device again.
  if (n <= 0) return false;
  m_inPos = 0;
  m_inEnd = static_cast<size_t>(n);
  return true;
}

size_t KxBStream::GetUpTo(char* data, size_t bytes) {
  size_t done = 0;
  while (done < bytes) {
    // Refills only once the buffer is used up: for 10 bytes with 4 buffered, the 4 are copied
    // first, then the device is read for the rest. A short count tells the caller that input
    // ended.
    if (m_inPos == m_inEnd && !Fill()) break;
    size_t n = std::min(bytes - done, m_inEnd - m_inPos);
    std::memcpy(data + done, m_in.get() + m_inPos, n);
    if (m_trace) Gather(m_in.get() + m_inPos, n, kReceived);
    m_inPos += n;
    done += n;
  }
  return done;
}

void KxBStream::Get(char* data, size_t bytes, const char* what) {
  // On a short read the bytes that did arrive are already consumed and cannot be read again.
  size_t got = GetUpTo(data, bytes);
  if (got < bytes) {
    throw KxStreamException(std::string("KxBStream: input ended reading ") + what + " (" + std::to_string(got) +
                            " of " + std::to_string(bytes) + " bytes)");
  }
}

bool KxBStream::ReadExactly(char* buffer, size_t bytes) { return GetUpTo(buffer, bytes) == bytes; }

ssize_t KxBStream::Read(char* buffer, size_t bytes) {
  if (bytes == 0) return 0;
  if (m_inPos == m_inEnd) {
    // With nothing buffered, a large read goes straight into the caller's memory and saves a copy.
    if (bytes >= kBufferSize) {
      ssize_t direct = DeviceRead(buffer, bytes);
      if (m_trace && direct > 0) Gather(buffer, static_cast<size_t>(direct), kReceived);
      return direct;
    }
    // Does not use Fill, whose bool would hide the difference between 0 and a negative result.
    ssize_t n = DeviceRead(InBuffer(), kBufferSize);
    if (n <= 0) return n;
    m_inPos = 0;
    m_inEnd = static_cast<size_t>(n);
  }
  // Returns what is buffered without a second device call, so the count may be less than asked
  // for.
  size_t n = std::min(bytes, m_inEnd - m_inPos);
  std::memcpy(buffer, m_in.get() + m_inPos, n);
  if (m_trace) Gather(m_in.get() + m_inPos, n, kReceived);
  m_inPos += n;
  return static_cast<ssize_t>(n);
}

KxBStream& KxBStream::operator>>(unsigned char& value) {
  char c;
  Get(&c, 1, "an unsigned char");
  value = static_cast<unsigned char>(c);
  return *this;
}

KxBStream& KxBStream::operator>>(std::uint16_t& value) {
  char b[2];
  Get(b, sizeof b, "a 16-bit integer");
  value = kx_endian::Get16(b);
  return *this;
}

KxBStream& KxBStream::operator>>(std::int16_t& value) {
  std::uint16_t u;
  *this >> u;
  value = static_cast<std::int16_t>(u);
  return *this;
}

KxBStream& KxBStream::operator>>(std::uint32_t& value) {
  char b[4];
  Get(b, sizeof b, "a 32-bit integer");
  value = kx_endian::Get32(b);
  return *this;
}

KxBStream& KxBStream::operator>>(std::int32_t& value) {
  std::uint32_t u;
  *this >> u;
  value = static_cast<std::int32_t>(u);
  return *this;
}

KxBStream& KxBStream::operator>>(std::uint64_t& value) {
  char b[8];
  Get(b, sizeof b, "a 64-bit integer");
  value = kx_endian::Get64(b);
  return *this;
}

KxBStream& KxBStream::operator>>(std::int64_t& value) {
  std::uint64_t u;
  *this >> u;
  value = static_cast<std::int64_t>(u);
  return *this;
}

void KxBStream::ReadString(std::string& text, size_t count) {
  // Read into a local string, so `text` keeps its old value when the input ends early.
  std::string result;
  ReadStringInto(result, count);
  text.swap(result);
}

void KxBStream::ReadStringInto(std::string& result, size_t count) {
  result.clear();
  // Grown as bytes arrive, so a bogus count from the peer costs no memory
  // beyond what was actually sent.
  char chunk[4096];
  while (result.size() < count) {
    // A count of 10000 is read as 4096, 4096 and 1808 bytes.
    size_t want = std::min(sizeof chunk, count - result.size());
    size_t got = GetUpTo(chunk, want);
    result.append(chunk, got);
    if (got < want) {
      throw KxStreamException("KxBStream: input ended reading a string (" + std::to_string(result.size()) + " of " +
                              std::to_string(count) + " bytes)");
    }
  }
}

void KxBStream::ReadWString(std::wstring& text, size_t count) {
  // Grows unit by unit with nothing reserved for `count`, and replaces `text` only after the last
  // unit has arrived.
  std::wstring result;
  for (size_t i = 0; i < count; ++i) {
    std::uint32_t unit;
    char b[4];
    Get(b, sizeof b, "a wide string");
    unit = kx_endian::Get32(b);
    result.push_back(static_cast<wchar_t>(unit));
  }
  text.swap(result);
}

bool KxBStream::ReadLine(std::string& line, size_t maxLength) {
  line.clear();
  bool any = false;
  bool keptCR = false;  // the last byte was a CR and is the line's last character
  for (;;) {
    if (m_inPos == m_inEnd && !Fill()) break;
    char c = m_in[m_inPos++];
    if (m_trace) Gather(&c, 1, kReceived);
    any = true;
    if (c == '\n') {
      // "ab\r\n" gives "ab". With maxLength 2 the CR was not stored, so keptCR is false and the
      // 'b' is not removed by mistake.
      if (keptCR) line.pop_back();
      return true;
    }
    // A CR followed by another character is ordinary content and stays in the line.
    keptCR = false;
    if (line.size() < maxLength) {
      line.push_back(c);
      keptCR = (c == '\r');
    }
  }
  // Input that ends in "ab" without LF still returns true; a CR at the very end stays in the line,
  // as only an LF removes it.
  return any;
}
