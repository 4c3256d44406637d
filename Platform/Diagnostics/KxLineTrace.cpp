/*
 * Keeps trace records in a ring: m_start and m_used mark the occupied bytes, and m_records holds
 * the record sizes that tell where one ends and the next begins. A record passes through masking,
 * the state and size checks, making room by mode, and then two Store calls for header and bytes.
 * Those three members must change together under m_mutex, or dumps and drops lose the record
 * boundaries. Recording needs enableTrace first; changing buffer size or mode needs disableTrace.
 */
#include "KxLineTrace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "KxDataHeader.h"
#include "KxSessionMask.h"

KxLineTrace::KxLineTrace(unsigned long bufferSize)
    : m_buffer(bufferSize), m_header(sizeof(KxDataHeader)), m_headerSize(sizeof(KxDataHeader)),
      m_transferSize(bufferSize) {}

KxLineTrace::~KxLineTrace() = default;

// Read without the lock, so the answer may be outdated at once; dataTrace checks both flags again
// under the lock.
bool KxLineTrace::isTraceEnabled() const { return m_enabled.load() && !m_stopped.load(); }

KxLineStatus KxLineTrace::dataTraceStr(const std::string& text, int reserved) {
  return dataTrace(text.c_str(), std::strlen(text.c_str()), reserved);
}

KxLineStatus KxLineTrace::dataTrace(const char* buffer, unsigned long nbrBytes, int reserved) {
  if (!m_enabled.load()) return eKX_TRACE_DISABLED;
  // No record keeps a block-page session number; a copy only for records
  // that hold one.
  std::string masked;
  // Done before taking the lock, so scanning and copying do not hold up other writers. masked must
  // live until the Store calls, since buffer then points into it.
  if (KxSessionMask::Find(buffer, nbrBytes)) {
    masked.assign(buffer, nbrBytes);
    KxSessionMask::Apply(masked.data(), masked.size());
    buffer = masked.data();
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // Checked again because disableTrace, and even setBufferSize after it, may have run since the
  // first check.
  if (!m_enabled.load()) return eKX_TRACE_DISABLED;
  if (m_stopped.load()) return eKX_TRACE_INACTIVE;
  const unsigned long size = m_buffer.size();
  if (size == 0) return eKX_INVALID_BUFFER_SIZE;
  // Written as subtractions so that a huge nbrBytes cannot wrap the sum. Passing it means the
  // record fits an empty buffer, which is why the drop loop below ends.
  if (nbrBytes > size || m_headerSize > size - nbrBytes) return eKX_SOURCE_BUFFER_EXCEEDS_TRACE_BUFFER_SIZE;
  const unsigned long record = m_headerSize + nbrBytes;
  if (record > size - m_used) {
    switch (m_mode) {
      case eKX_FILL_AND_STOP:
        m_stopped = true;
        return eKX_TRACE_INACTIVE;
      case eKX_CONTINUOUS:
        m_start = m_used = 0;
        m_records.clear();
        break;
      case eKX_OVERWRITE:
        while (record > size - m_used) DropOldest();
        break;
    }
  }
  // The scratch is shared by all records: zeroing it keeps bytes of the previous header out of any
  // part buildHeader leaves unwritten.
  std::fill(m_header.begin(), m_header.end(), 0);
  buildHeader(m_header.data(), nbrBytes, reserved);
  Store(m_header.data(), m_headerSize);
  Store(buffer, nbrBytes);
  m_records.push_back(record);
  return eKX_SUCCESS;
}

KxLineStatus KxLineTrace::DataTrace(const char* format, ...) {
  if (!m_enabled.load()) return eKX_TRACE_DISABLED;
  char text[KX_DATA_TRACE_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return eKX_FAIL;
  // vsnprintf returns the length the whole text would have had, so n may exceed the array; strlen
  // gives what is really there, at most 1023 bytes.
  return dataTrace(text, std::strlen(text), 0);
}

void KxLineTrace::Store(const char* data, unsigned long bytes) {
  const unsigned long size = m_buffer.size();
  // Writes behind the newest byte, in two pieces when the end is reached. With size 100, start 40
  // and used 40, a 24-byte header goes to offset 80: 20 bytes there and 4 at offset 0. Needs a
  // non-empty buffer and enough free room, which dataTrace ensures.
  unsigned long at = (m_start + m_used) % size;
  unsigned long first = std::min(bytes, size - at);
  if (first > 0) std::memcpy(m_buffer.data() + at, data, first);
  if (bytes > first) std::memcpy(m_buffer.data(), data + first, bytes - first);
  m_used += bytes;
}

void KxLineTrace::DropOldest() {
  const unsigned long record = m_records.front();
  m_records.pop_front();
  m_start = (m_start + record) % m_buffer.size();
  m_used -= record;
  if (m_used == 0) m_start = 0;
}

KxLineStatus KxLineTrace::enableTrace() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stopped = false;
  m_enabled = true;
  return eKX_SUCCESS;
}

KxLineStatus KxLineTrace::disableTrace() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_enabled = false;
  m_transferSize = m_buffer.size();
  return eKX_SUCCESS;
}

KxLineStatus KxLineTrace::stopTrace() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // m_enabled stays set, so setBufferSize and setTraceMode still refuse until disableTrace.
  m_stopped = true;
  return eKX_SUCCESS;
}

unsigned long KxLineTrace::dumpTrace(char* buffer, unsigned long nbrBytes) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const unsigned long size = m_buffer.size();
  unsigned long copied = 0;
  unsigned long at = m_start;
  for (unsigned long record : m_records) {
    // Stops at the first record that does not fit, even if a later one would, so the dump has no
    // gaps.
    if (record > nbrBytes - copied) break;
    unsigned long first = std::min(record, size - at);
    std::memcpy(buffer + copied, m_buffer.data() + at, first);
    if (record > first) std::memcpy(buffer + copied + first, m_buffer.data(), record - first);
    copied += record;
    at = (at + record) % size;
  }
  return copied;
}

void KxLineTrace::clearTrace() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_start = m_used = 0;
  m_records.clear();
}

KxLineStatus KxLineTrace::setBufferSize(unsigned long bufferSize) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_enabled.load()) return eKX_TRACE_ENABLED;
  if (bufferSize == 0) return eKX_INVALID_BUFFER_SIZE;
  m_buffer.assign(bufferSize, 0);
  m_start = m_used = 0;
  m_records.clear();
  m_transferSize = bufferSize;
  return eKX_SUCCESS;
}

unsigned long KxLineTrace::getBufferSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_buffer.size();
}

unsigned long KxLineTrace::getBufferLimit() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_used;
}

unsigned long KxLineTrace::getTransferSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_transferSize;
}

KxLineStatus KxLineTrace::setTraceMode(KxTraceMode mode) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_enabled.load()) return eKX_TRACE_ENABLED;
  m_mode = mode;
  return eKX_SUCCESS;
}

KxTraceMode KxLineTrace::getTraceMode() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_mode;
}

unsigned long KxLineTrace::getHeaderSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_headerSize;
}

void KxLineTrace::setHeaderSize(unsigned long headerSize) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Size and scratch change together because Store copies m_headerSize bytes out of m_header. Old
  // records go, as a dump could not tell two header sizes apart.
  m_headerSize = headerSize;
  m_header.assign(headerSize, 0);
  m_start = m_used = 0;
  m_records.clear();
}

void KxLineTrace::buildHeader(char* header, unsigned long nbrBytes, int /*reserved*/) {
  KxDataHeader h;
  h.timeStamp = accu_time::Now();
  h.messageSize = static_cast<std::uint32_t>(nbrBytes);
  // A shorter configured header gets only the leading bytes; in a longer one the rest stays zero.
  std::memcpy(header, &h, std::min<unsigned long>(sizeof h, m_headerSize));
}
