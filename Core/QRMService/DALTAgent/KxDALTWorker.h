#ifndef KXDALTWORKER_H
#define KXDALTWORKER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "KxBStreamTrace.h"
#include "KxDALTRequestHandler.h"
#include "KxDevice.h"

class KxDALTConnection;

// What one serving thread (a UDP receiver or a TCP event loop) needs to
// serve messages: its own dispatcher with its handler objects, and one
// traced request/reply stream whose buffers are kept from message to
// message, so serving allocates nothing of its own. Used by one thread.
class KxDALTWorker {
 public:
  // Traces into the trace registered as "DALT" when this is made (none when
  // nothing is registered).
  explicit KxDALTWorker(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy);
  KxDALTWorker(const KxDALTWorker&) = delete;
  KxDALTWorker& operator=(const KxDALTWorker&) = delete;

  // Serves the message in data[0, size): its 2-byte total length, then the
  // header and body the dispatcher reads. The reply the handler writes is
  // appended to `reply`. False when fewer than 2 bytes are given, or when
  // the dispatcher says the connection must end. A read past `size` throws
  // KxStreamException; handler exceptions pass through. The stream is ready
  // for the next message either way.
  bool Serve(const char* data, size_t size, std::uint32_t clientAddress, KxDALTConnection* record,
             std::string& reply);

 private:
  // Reads the message in hand; appends writes to the reply in hand.
  class MessageDevice : public KxDevice {
   public:
    void Bind(const char* data, size_t size, std::string* reply) {
      m_data = data;
      m_size = size;
      m_pos = 0;
      m_reply = reply;
    }
    ssize_t Read(char* buffer, size_t bytes) override;
    ssize_t Write(const char* buffer, size_t bytes) override;
    bool Flush() override { return true; }
    void Close() override {}

   private:
    const char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
    std::string* m_reply = nullptr;
  };

  KxDALTRequestHandler m_handler;
  MessageDevice m_device;
  KxBStreamTrace m_stream;
};

#endif
