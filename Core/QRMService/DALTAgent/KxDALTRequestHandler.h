#ifndef KXDALTREQUESTHANDLER_H
#define KXDALTREQUESTHANDLER_H

#include <cstdint>
#include <string>

#include "KxBStream.h"
#include "KxDALTBodyFactory.h"
#include "KxDevice.h"
#include "KxLogger.h"

class KxDALTConnection;

// The dispatcher of one serving thread (a worker, KxDALTWorker): reads a
// message's header, finds the handler of its type, hands it exactly the
// message's body and records the outcome in the connection record and the
// statistics. The body and the handler's stream over it are kept from
// request to request. Used by one thread.
class KxDALTRequestHandler {
 public:
  explicit KxDALTRequestHandler(KxSmartProxy<KxDirectoryServiceCacheBase>* proxy);
  KxDALTRequestHandler(const KxDALTRequestHandler&) = delete;
  KxDALTRequestHandler& operator=(const KxDALTRequestHandler&) = delete;

  // Serves one message whose total length `length` the caller has read from
  // `stream`. `clientAddress` (the partner's IPv4 number) only names the
  // partner in messages; `connection` is never null. True when the
  // connection may read the next message; false after a bad header, a type
  // without a handler or a failed handler (close TCP, send no UDP reply).
  // A failed stream read throws KxStreamException.
  bool handleRequest(KxBStream& stream, unsigned short length, std::uint32_t clientAddress,
                     KxDALTConnection* connection);

  // Tests: forget when the last bad header was reported.
  static void ResetBadHeaderReport();

 private:
  // Exactly `count` body bytes into m_body; throws KxStreamException when
  // the message ends first.
  void ReadBody(KxBStream& stream, size_t count);
  void ReportBadHeader();
  void ReportUnknownType(std::uint32_t clientAddress, int type);

  // What a handler sees: reads come from the message's body only, writes go
  // to the partner's stream (a flush flushes it).
  class BodyDevice : public KxDevice {
   public:
    explicit BodyDevice(const std::string& body) : m_body(body) {}
    void Bind(KxBStream* reply) {
      m_reply = reply;
      m_pos = 0;
    }
    ssize_t Read(char* buffer, size_t bytes) override;
    ssize_t Write(const char* buffer, size_t bytes) override;
    bool Flush() override;
    void Close() override {}

   private:
    const std::string& m_body;
    size_t m_pos = 0;
    KxBStream* m_reply = nullptr;
  };

  KxDALTBodyFactory m_factory;
  kstr::diag::KxLogger m_logger;
  std::string m_body;
  BodyDevice m_bodyDevice;
  KxBStream m_bodyStream;
};

#endif
