#ifndef KXDALTHEADER_H
#define KXDALTHEADER_H

#include <cstdint>

class KxBStream;

// The 12-byte header that opens every integration-protocol message
// (big-endian): u16 message length (header + body), u16 protocol version,
// u16 command, u16 flag word, u32 request id. One object per request, on the
// handling thread.
class KxDALTHeader {
 public:
  // Status of a response and result of reading a request header.
  enum daltStatus : std::uint16_t {
    DALT_NO_ERROR = 0,
    API_BAD_VERSION = 1,
    COULD_NOT_FIND_CAT = 5,
    INVALID_REQUEST_HEADER = 0x8002,
    INVALID_REQUEST = 0x8004,
    INTERNAL_ERROR = 0x8006,
    ERROR_ON_WRITE = 0x800A,
    INVALID_METHOD_LEN = 0x800B,
    INVALID_VERSION_LEN = 0x800C,
    INVALID_URL_LEN = 0x800D,
    INVALID_USER_LEN = 0x800E,
    INVALID_HTTP_HEADER_LEN = 0x800F,
    COULD_NOT_ACCESS_CONTEXT_DATA = 0x8010,
    TIMED_OUT = 0x8011,
    INVALID_POLICY = 0x8012,
    CONTEXT_DOWN = 0x8014,
    SHUTTING_DOWN = 0x8015,
    NO_POLICY_FOUND = 0x8016,
    CONTEXT_RESPONSE_ERROR = 0x8017,
    UNKNOWN_ERROR = 0xFFFF
  };
  typedef daltStatus DALT_STATUS;

  // Message type codes. A header keeps any command word as read, in or out
  // of this list.
  enum daltRequestType : std::uint16_t {
    REQUEST_NONE = 0,
    SERVER_STATUS_ID = 128,
    URL_LOOKUP_ID = 129,
    URL_LOOKUP_ID_EX = 131,
    LOG_URL_ID = 132,
    CAT_LIST_ID = 133,
    CAT_DESC_ID = 134,
    URL_CAT_LOOKUP_ID = 135,
    BLOCKED_MESSAGE_ID = 136,
    URL_LOOKUP_AND_LOG_ID_EX = 137,
    URL_LOOKUP_CACHE_ID = 138,
    URL_LOOKUP_AND_LOG_CACHE_ID = 139,
    IP_CATEGORIES_LIST_ID = 140,
    SERVER_STATUS_ID_EX = 141,
    LOG_URL_NO_REPLY_ID = 142,
    LOG_ENHANCED_ID = 143,
    URL_CAT_LOOKUP_EX_ID = 144,
    PROTOCOL_LOOKUP_ID = 160,
    PROTOCOL_LOG_ID = 161,
    HTTP_LOOKUP_ID = 162,
    HTTP_LOOKUP_AND_LOG_ID = 163,
    LOG_EX_ID = 164,
    LOG_NO_REPLY_EX_ID = 165,
    REMOTE_FILTERING_SERVER_STATUS_ID = 166,
    DYNAMIC_HTTP_LOOKUP_AND_LOG_ID = 168,
    DYNAMIC_HTTP_LOOKUP_ID = 169,
    DYNAMIC_HTTP_LOOKUP_EX_ID = 170,
    DYNAMIC_LOG_EX_ID = 171,
    DYNAMIC_HTTP_LOOKUP_V6_ID = 172,
    DYNAMIC_HTTP_LOOKUP_V6_EX_ID = 173,
    DYNAMIC_LOG_V6_EX_ID = 174,
    URL_CAT_LOOKUP_V6_EX_ID = 175,
    PROTOCOL_LOOKUP_V6_ID = 176,
    DYNAMIC_HTTP_LOOKUP_V6_EX2_ID = 177,
    SET_CATEGORY_INFO = 178,
    URL_ALL_CAT_LOOKUP_EX_ID = 179,
    REPORT_SANDBOX_ACTIVITY_ID = 180,
    DYNAMIC_HTTP_LOOKUP_V8_ID = 181
  };
  typedef daltRequestType DALT_REQUEST_TYPE;

  // The version whose bodies carry a pad byte after an odd-length text.
  static constexpr int s_paddingVersion = 0x0400;
  static constexpr int s_headerLength = 12;

  KxDALTHeader();
  virtual ~KxDALTHeader();

  // `requestLength` is the message length the caller already read (the
  // header's first two bytes); reads the other ten. INVALID_REQUEST_HEADER
  // for a length below 12 (nothing read), API_BAD_VERSION for a version not
  // accepted (command and id stay 0, the rest unread), else DALT_NO_ERROR.
  // A stream failure is reported on the application's plain-text report and
  // rethrown.
  DALT_STATUS readRequestHeader(KxBStream& stream, unsigned short requestLength);
  // The response header for a body of `bodyLength` bytes, echoing this
  // request's version and id; the length field is `bodyLength` + 12 modulo
  // 65536. A success header is not flushed (the body follows); an error
  // header is the whole reply and is flushed. In an error reply of version
  // 0x0400 or above the command word carries the status and the flag word 1.
  // Stream failures pass to the caller.
  void writeResponseHeader(KxBStream& stream, DALT_STATUS status, unsigned short bodyLength);

  DALT_REQUEST_TYPE getCommand() const { return m_command; }
  unsigned short getVersion() const { return m_version; }
  unsigned short getRequestBodyLength() const { return m_requestBodyLength; }

 private:
  std::uint16_t m_version = 0;
  DALT_REQUEST_TYPE m_command = REQUEST_NONE;
  std::uint32_t m_id = 0;
  std::uint16_t m_requestBodyLength = 0;
};

#endif
