/*
 * Serves one message at a time out of memory. Serve binds the device to the caller's bytes and
 * reply string; the stream reads and writes through that device, and the handler works on the
 * stream. Device, stream and handler outlive the message, so Serve has to undo the binding before
 * it returns.
 */
#include "KxDALTWorker.h"

#include <algorithm>
#include <cstring>

#include "KxDALTTraceRegistry.h"

// Gives at most what is left: with size 10 and position 8, a request for 4 bytes yields 2 and the
// next one yields 0.
ssize_t KxDALTWorker::MessageDevice::Read(char* buffer, size_t bytes) {
  const size_t n = std::min(bytes, m_size - m_pos);
  if (n > 0) std::memcpy(buffer, m_data + m_pos, n);
  m_pos += n;
  return static_cast<ssize_t>(n);
}

ssize_t KxDALTWorker::MessageDevice::Write(const char* buffer, size_t bytes) {
  // With no reply bound, the bytes are dropped but still reported as written.
  if (m_reply) m_reply->append(buffer, bytes);
  return static_cast<ssize_t>(bytes);
}

KxDALTWorker::KxDALTWorker(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy)
    : m_handler(proxy), m_stream(m_device, KxDALTTraceRegistry::Find()) {}

bool KxDALTWorker::Serve(const char* data, size_t size, std::uint32_t clientAddress, KxDALTConnection* record,
                         std::string& reply) {
  m_device.Bind(data, size, &reply);
  // Whatever happens, the stream hands on what it holds and forgets the
  // message before the next one.
  struct Done {
    KxBStream& stream;
    MessageDevice& device;
    // Reset runs while the reply is still bound, because it may write out bytes it holds. Its
    // exceptions are swallowed: this destructor also runs while a handler's exception unwinds, and
    // a second one escaping would end the process.
    ~Done() {
      try {
        stream.Reset();
      } catch (...) {
      }
      device.Bind(nullptr, 0, nullptr);
    }
  } done{m_stream, m_device};
  unsigned char word[2];
  if (!m_stream.ReadExactly(reinterpret_cast<char*>(word), 2)) return false;
  // High byte first: 0x01 0x2C gives 300.
  const unsigned short length = static_cast<unsigned short>((word[0] << 8) | word[1]);
  if (!m_handler.handleRequest(m_stream, length, clientAddress, record)) return false;
  // Pushes the buffered reply out here, where a failure still reaches the caller; in Done it would
  // be lost.
  m_stream.Flush();
  return true;
}
