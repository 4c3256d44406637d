/*
 * Turns the bytes of a log connection into greeting, version and record items. StreamReader::Next
 * finds where the next item ends, then hands a whole record to Parse6 or Parse8, which walk it
 * field by field with a Cursor and finish with Terminator. Extended frames of a version-6 record
 * go through Decode, where data that does not fit its type is tolerated, while a fault in the
 * record itself throws ParseError. Next works on the buffer that Feed fills and moves m_pos and
 * m_consumed only once an item is complete.
 */
#include "LogWire.h"

#include <arpa/inet.h>

#include <algorithm>

#include <cstring>

namespace logwire {

namespace {

// Big-endian reads over a byte range; any read past the end throws.
class Cursor {
 public:
  // base is where bytes starts in the stream, so that errors name a stream offset: base 500 and
  // position 12 give 512.
  Cursor(std::string_view bytes, std::size_t base) : m_bytes(bytes), m_base(base) {}

  // Need runs before the position moves, so a failure names the start of the field. Each step
  // shifts in one byte: 01 2C gives 1, then 256 + 44 = 300.
  std::uint64_t Number(std::size_t width, const char* what) {
    Need(width, what);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(m_bytes[m_pos + i]);
    m_pos += width;
    return v;
  }
  std::uint8_t U8(const char* what) { return static_cast<std::uint8_t>(Number(1, what)); }
  std::uint16_t U16(const char* what) { return static_cast<std::uint16_t>(Number(2, what)); }
  std::uint32_t U32(const char* what) { return static_cast<std::uint32_t>(Number(4, what)); }
  std::uint64_t U64(const char* what) { return Number(8, what); }
  std::string Bytes(std::size_t count, const char* what) {
    Need(count, what);
    std::string s(m_bytes.substr(m_pos, count));
    m_pos += count;
    return s;
  }
  // A 16-bit byte count, then that many bytes, with no end mark: 00 03 61 62 63 is "abc", and 00
  // 00 an empty string.
  std::string String(const char* what) { return Bytes(U16(what), what); }
  Address Addr(const char* what) {
    Need(16, what);
    Address a;
    std::memcpy(a.bytes.data(), m_bytes.data() + m_pos, 16);
    m_pos += 16;
    return a;
  }
  bool AtEnd() const { return m_pos == m_bytes.size(); }
  std::size_t Offset() const { return m_base + m_pos; }
  [[noreturn]] void Fail(const std::string& what) const {
    throw ParseError(what + " at offset " + std::to_string(Offset()));
  }

 private:
  void Need(std::size_t n, const char* what) const {
    if (m_bytes.size() - m_pos < n) Fail(std::string("input ends inside ") + what);
  }
  std::string_view m_bytes;
  std::size_t m_base;
  std::size_t m_pos = 0;
};

// Fills a local value and stores it only when read took all of the data. Data too short throws
// inside read and is caught here, data too long fails AtEnd; both leave decoded as it was, so one
// odd frame does not cost the whole record.
template <class T, class F>
void DecodeAs(ExtendedFrame& frame, F read) {
  Cursor c(frame.data, 0);
  T value;
  try {
    read(c, value);
  } catch (const ParseError&) {
    return;
  }
  if (c.AtEnd()) frame.decoded = std::move(value);
}

// Comes last in both parsers. With the length field already equal to the size, it proves that the
// fields take up the record exactly.
void Terminator(Cursor& c) {
  if (c.Bytes(2, "terminator") != "\r\n") c.Fail("record does not end with \"\\r\\n\"");
  if (!c.AtEnd()) c.Fail("bytes after the terminator");
}

// The version and length fields; the length must count the whole record.
std::uint16_t Header(Cursor& c, unsigned version, std::size_t size) {
  if (c.U16("version") != version) c.Fail("not a version-" + std::to_string(version) + " record");
  const std::uint16_t length = c.U16("length");
  if (length != size) c.Fail("length field " + std::to_string(length) + " but " + std::to_string(size) + " bytes");
  return length;
}

// The reads stand in wire order and each starts where the last ended, so a line moved or left out
// shifts every field after it.
Record6 Parse6(std::string_view bytes, std::size_t base) {
  Cursor c(bytes, base);
  Record6 r;
  r.length = Header(c, 6, bytes.size());
  r.logSources = c.U8("log sources");
  r.extendedCount = c.U8("extended count");
  r.clientHostName = c.String("client host name");
  r.source = c.Addr("source address");
  r.destination = c.Addr("destination address");
  r.sourceServer = c.Addr("source server address");
  r.time = c.U32("time");
  r.disposition = c.U16("disposition");
  r.url = c.String("URL");
  r.port = c.U16("port");
  r.protocolId = c.U16("protocol id");
  r.protocolName = c.String("protocol name");
  r.method = c.String("method");
  r.contentType = c.String("content type");
  r.category = c.U16("category");
  r.categoryReason = c.U8("category reason");
  r.networkDirection = c.U8("network direction");
  r.bytesSent = c.U64("bytes sent");
  r.bytesReceived = c.U64("bytes received");
  r.durationMs = c.U32("duration");
  r.tftCode = c.U16("TFT code");
  r.fileName = c.String("file name");
  r.scanDuration = c.U32("scan duration");
  r.policyNames = c.String("policy names");
  r.role = c.U32("role");
  r.userName = c.String("user name");
  // A count one too high takes the terminator for a frame type, 0x0D0A, and then runs out of
  // input; one too low leaves frame bytes where the terminator should be.
  for (unsigned i = 0; i < r.extendedCount; ++i) {
    ExtendedFrame f;
    f.type = c.U16("extended frame type");
    const std::uint16_t length = c.U16("extended frame length");
    // The length includes the frame's own type and length fields, 4 bytes: 10 means 6 bytes of
    // data, 4 means none. Anything less would make the subtraction wrap.
    if (length < 4) c.Fail("extended frame length below 4");
    f.data = c.Bytes(length - 4u, "extended frame data");
    Decode(f);
    r.extended.push_back(std::move(f));
  }
  Terminator(c);
  return r;
}

Record8 Parse8(std::string_view bytes, std::size_t base) {
  Cursor c(bytes, base);
  Record8 r;
  r.length = Header(c, 8, bytes.size());
  r.threatTime = c.U32("threat time");
  r.sessionId = c.String("session id");
  r.sequence = c.U16("sequence number");
  r.protocolId = c.U16("protocol id");
  r.httpMethod = c.String("HTTP method");
  r.source = c.Addr("source address");
  r.destination = c.Addr("destination address");
  r.proxy = c.Addr("proxy address");
  r.returnCode = c.U16("return code");
  r.fileType = c.U16("file type");
  r.fileSize = c.U64("file size");
  r.fileUrl = c.String("file URL");
  r.fileName = c.String("file name");
  r.fileHash = c.String("file hash");
  r.archiveName = c.String("archive name");
  r.userPath = c.String("user path");
  r.clusterId = c.String("cluster id");
  r.uploaded = c.U8("uploaded");
  r.extendFlag = c.U8("extend flag");
  if (r.extendFlag == 1) {
    ThreatInfo t;
    t.severity = c.U16("severity");
    t.assessment = c.String("assessment");
    t.reportUrl = c.String("report URL");
    r.threat = std::move(t);
  }
  Terminator(c);
  return r;
}

}  // namespace

std::string Address::ToString() const {
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // All zeros has its own test because inet_ntop would print it as "::". With the mapped prefix,
  // the last four bytes 7F 00 00 01 give 127.0.0.1.
  const bool zero = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  char text[INET6_ADDRSTRLEN] = {};
  if (zero) return "0.0.0.0";
  if (std::memcmp(bytes.data(), kMapped, 12) == 0) {
    inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

void Decode(ExtendedFrame& frame) {
  // Cleared first, since DecodeAs leaves the old value when the data does not fit, and unknown
  // types store nothing.
  frame.decoded = std::monostate();
  switch (frame.type) {
    case 1:
      DecodeAs<BlockData>(frame, [](Cursor& c, BlockData& v) { v.keyword = c.String("keyword"); });
      break;
    case 2:
      DecodeAs<AnalyticData>(frame, [](Cursor& c, AnalyticData& v) {
        v.staticCategory = c.U16("static category");
        v.staticCategoryReason = c.U8("static category reason");
        v.transactionAttributes = c.U32("transaction attributes");
        // An entry count larger than the data holds ends in ParseError and a smaller one leaves
        // bytes over; either way DecodeAs drops all the fields, entries read so far included.
        for (unsigned n = c.U16("count"); n > 0; --n) {
          AnalyticEntry e;
          e.analyticId = c.U16("analytic id");
          e.scanAttributes = c.U32("scan attributes");
          e.direction = c.U8("direction");
          e.category = c.U16("category");
          e.reasonCode = c.U32("reason code");
          e.reason = c.String("reason");
          v.entries.push_back(std::move(e));
        }
      });
      break;
    case 3:
      DecodeAs<ContentStripData>(frame, [](Cursor& c, ContentStripData& v) { v.bits = c.U16("bits"); });
      break;
    case 4:
      DecodeAs<SiemData>(frame, [](Cursor& c, SiemData& v) {
        v.protocolVersion = c.U16("protocol version");
        v.serverStatus = c.U16("server status");
        v.proxyStatus = c.U16("proxy status");
        v.clientSourcePort = c.U16("client source port");
        v.clientDestinationPort = c.U16("client destination port");
        v.proxySource = c.Addr("proxy source");
        v.proxySourcePort = c.U16("proxy source port");
        v.userAgent = c.String("user agent");
        v.xForwardedFor = c.String("X-Forwarded-For");
      });
      break;
    case 5:
      DecodeAs<MalwareData>(frame, [](Cursor& c, MalwareData& v) {
        v.incidentId = c.U64("incident id");
        v.timeStamp = c.U32("time stamp");
      });
      break;
    case 6:
      DecodeAs<RefererData>(frame, [](Cursor& c, RefererData& v) { v.url = c.String("referrer"); });
      break;
    case 7:
      DecodeAs<LoginNameData>(frame, [](Cursor& c, LoginNameData& v) { v.loginName = c.String("login name"); });
      break;
    case 8:
      DecodeAs<CloudAppData>(frame, [](Cursor& c, CloudAppData& v) {
        v.appId = static_cast<std::int32_t>(c.U32("application id"));
        v.name = c.String("name");
        v.riskLevel = static_cast<std::int16_t>(c.U16("risk level"));
        v.typeId = static_cast<std::int16_t>(c.U16("type id"));
        v.typeName = c.String("type name");
      });
      break;
    default:
      break;
  }
}

Record6 ParseRecord6(std::string_view bytes) { return Parse6(bytes, 0); }
Record8 ParseRecord8(std::string_view bytes) { return Parse8(bytes, 0); }

// Moves through greeting, version and records, one item per call. A return of false takes nothing,
// so the caller can Feed more and call again. item.kind tells which fields are fresh, since an
// item used again keeps its earlier records.
bool StreamReader::Next(Item& item) {
  const std::string_view rest = std::string_view(m_buffer).substr(m_pos);
  // Must come after the last use of rest and the views cut from it, since the erase moves the
  // bytes they point to. The raw bytes are copied out first.
  auto take = [&](std::size_t n) {
    item.raw.assign(rest.substr(0, n));
    m_pos += n;
    m_consumed += n;
    // Dropping used bytes only when they exceed 64 KiB and half the buffer keeps the moves rare:
    // at m_pos 70000 of 100000, 30000 bytes move. m_consumed keeps counting, so offsets stay those
    // of the stream.
    if (m_pos > 65536 && m_pos * 2 > m_buffer.size()) {
      m_buffer.erase(0, m_pos);
      m_pos = 0;
    }
  };
  auto fail = [&](const std::string& what) -> bool {
    throw ParseError(what + " at offset " + std::to_string(m_consumed));
  };
  if (m_state == kWantGreeting || m_state == kWantVersion) {
    const std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) {
      if (rest.size() > 16) fail("line too long");
      return false;
    }
    const std::string_view line = rest.substr(0, end);
    if (m_state == kWantGreeting) {
      if (line != "KX LOGDATA") fail("not the greeting \"KX LOGDATA\\r\\n\"");
      item.kind = Item::kGreeting;
      m_state = kWantVersion;
    } else {
      if (line != "6" && line != "8") fail("version line is neither \"6\" nor \"8\"");
      item.kind = Item::kVersion;
      item.version = m_version = line[0] - '0';
      m_state = kWantRecords;
    }
    take(end + 2);
    return true;
  }
  if (rest.size() < 4) return false;
  const unsigned version = (static_cast<std::uint8_t>(rest[0]) << 8) | static_cast<std::uint8_t>(rest[1]);
  const std::size_t length = (static_cast<std::uint8_t>(rest[2]) << 8) | static_cast<std::uint8_t>(rest[3]);
  // After version line "8" both record versions may come, after "6" only version 6.
  if (version != 6 && !(version == 8 && m_version == 8)) fail("record of version " + std::to_string(version));
  if (length < 4) fail("record length below its header");
  if (rest.size() < length) return false;
  const std::string_view record = rest.substr(0, length);
  if (version == 6) {
    item.kind = Item::kRecord6;
    item.record6 = Parse6(record, m_consumed);
  } else {
    item.kind = Item::kRecord8;
    item.record8 = Parse8(record, m_consumed);
  }
  take(length);
  return true;
}

}  // namespace logwire
