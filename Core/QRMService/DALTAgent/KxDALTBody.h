#ifndef KXDALTBODY_H
#define KXDALTBODY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "KxDALTHeader.h"
#include "KxDALTRequest.h"
#include "KxWString.h"

class KxBStream;
class KxDALTConnection;
class KxDirectoryServiceCacheBase;

// Base of every integration message handler. The dispatcher sets the
// connection record and calls handleRequest with a stream that reads the
// message body (exactly the header's body length) and writes to the
// partner. A handler object serves one worker thread and keeps its fields
// between requests.
class KxDALTBody {
 public:
  enum lookupCodes {
    DALT_URL_OK = 0,
    DALT_URL_BLOCKED = 1,
    DALT_SITE_OK = 2,
    DALT_SITE_BLOCKED = 3,
    DALT_USR_OK = 4,
    DALT_USR_BLOCKED = 5,
    DALT_PROTOCOL_OK = 6,
    DALT_PROTOCOL_BLOCKED = 7
  };
  // The request's protocol-cache codes, under this class's name too.
  using protocolCache = KxDALTRequest::protocolCache;
  using enum KxDALTRequest::protocolCache;
  protocolCache PROTOCOL_CACHE_CODE = DALT_PROTO_UNKNOWN;
  enum cacheCommands { KX_CACHE_CMD_NONE = 0, KX_CACHE_CMD_FLUSH = 1 };
  enum KxEnhancedLogType { ENHANCED_LOG_OFF = 0, ENHANCED_LOG_ON = 181 };

  static constexpr std::size_t s_MAX_URL_LENGTH = 16384;
  static constexpr std::size_t s_MAX_USERNAME_LENGTH = 2048;
  // The largest body whose reply length (body + 12) fits the 16-bit field.
  static constexpr std::size_t s_MAX_REPLY_BODY = 65535 - 12;

  KxDALTBody() = default;
  virtual ~KxDALTBody() = default;
  KxDALTBody(const KxDALTBody&) = delete;
  KxDALTBody& operator=(const KxDALTBody&) = delete;

  // Reads the body, does the work and writes the whole reply (or the error
  // reply of its type); 0 on success, else a status. A failed stream read
  // throws KxStreamException.
  virtual int handleRequest(KxBStream& stream, KxDALTHeader& header) = 0;

  void setDALTConnection(KxDALTConnection* connection) { m_connection = connection; }

  // Writes the reply header with `status` and the body's length, the body,
  // and flushes. A body above s_MAX_REPLY_BODY is refused as by
  // refuseLongReply. Returns 0, or INTERNAL_ERROR when refused.
  static int writeResponse(KxBStream& stream, KxDALTHeader& header, const std::string& body,
                           KxDALTHeader::daltStatus status);
  // For handlers that write their own header: when `bodyLength` does not fit
  // the reply's length field, writes the INTERNAL_ERROR reply, logs the size
  // and type at error level and returns true.
  static bool refuseLongReply(KxBStream& stream, KxDALTHeader& header, std::size_t bodyLength);

  // Reply bodies built in memory: a big-endian word, and a text as its u16
  // length and bytes, with one zero pad byte after an odd text when `pad`.
  static void AppendWord(std::string& out, std::uint16_t value);
  static void AppendLong(std::string& out, std::uint32_t value);
  static void AppendText(std::string& out, const std::string& text, bool pad);
  // Replaces `text` with the next `length` bytes, in `text`'s own buffer;
  // with `pad`, an odd length is followed by one pad byte, read and dropped.
  // Throws KxStreamException when the body ends first (`text` then holds
  // the bytes that came).
  static void ReadText(KxBStream& stream, std::string& text, std::size_t length, bool pad);
  // The directory's qualified name of `user` (its code: 0 on success). A
  // directory outside this process is an outside wait (KxOutsideWait): a
  // thread that may not wait hands the request on or, refused, gets a
  // failure code without asking.
  static int QualifyUser(KxDirectoryServiceCacheBase& directory, const KxWString& user, KxWString& qualified);

 protected:
  // The reply body's buffer, emptied: kept with the handler, so a reply is
  // built without allocating once the buffer is long enough.
  std::string& ReplyBuffer() {
    m_reply.clear();
    return m_reply;
  }

  KxDALTConnection* m_connection = nullptr;

 private:
  std::string m_reply;
};

#endif
