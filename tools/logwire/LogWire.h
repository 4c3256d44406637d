#ifndef LOGWIRE_LOGWIRE_H
#define LOGWIRE_LOGWIRE_H

// A reader of what a log connection carries from the filtering service: the
// greeting "KX LOGDATA\r\n", the chosen version ("6\r\n" or "8\r\n"), then
// version-6 and (after "8") version-8 records. Shared by the tests, the fake
// log server and the log sink; independent of the service's own code.
//
// Everything is checked as the log server reads it: a record's length field
// must equal the bytes its fields take, its extended-record count must match
// the frames before its "\r\n", strings must fit in the record. A violation
// throws logwire::ParseError naming the offset.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace logwire {

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A 16-byte address field, network order.
struct Address {
  std::array<std::uint8_t, 16> bytes{};
  // "a.b.c.d" for ::ffff:a.b.c.d, "0.0.0.0" for ::, else the IPv6 text.
  std::string ToString() const;
};

struct BlockData { std::string keyword; };
struct AnalyticEntry {
  std::uint16_t analyticId = 0;
  std::uint32_t scanAttributes = 0;
  std::uint8_t direction = 0;
  std::uint16_t category = 0;
  std::uint32_t reasonCode = 0;
  std::string reason;
};
struct AnalyticData {
  std::uint16_t staticCategory = 0;
  std::uint8_t staticCategoryReason = 0;
  std::uint32_t transactionAttributes = 0;
  std::vector<AnalyticEntry> entries;
};
struct ContentStripData { std::uint16_t bits = 0; };
struct SiemData {
  std::uint16_t protocolVersion = 0, serverStatus = 0, proxyStatus = 0, clientSourcePort = 0,
                clientDestinationPort = 0;
  Address proxySource;
  std::uint16_t proxySourcePort = 0;
  std::string userAgent, xForwardedFor;
};
struct MalwareData {
  std::uint64_t incidentId = 0;
  std::uint32_t timeStamp = 0;
};
struct RefererData { std::string url; };
struct LoginNameData { std::string loginName; };
struct CloudAppData {
  std::int32_t appId = 0;
  std::string name;
  std::int16_t riskLevel = 0, typeId = 0;
  std::string typeName;
};

// One extended-record frame; `decoded` holds the fields of types 1 to 8
// when the data has exactly their layout, else it stays monostate.
struct ExtendedFrame {
  std::uint16_t type = 0;
  std::string data;
  std::variant<std::monostate, BlockData, AnalyticData, ContentStripData, SiemData, MalwareData, RefererData,
               LoginNameData, CloudAppData>
      decoded;
};

struct Record6 {
  std::uint16_t length = 0;
  std::uint8_t logSources = 0;
  std::uint8_t extendedCount = 0;
  std::string clientHostName;
  Address source, destination, sourceServer;
  std::uint32_t time = 0;
  std::uint16_t disposition = 0;
  std::string url;
  std::uint16_t port = 0, protocolId = 0;
  std::string protocolName, method, contentType;
  std::uint16_t category = 0;
  std::uint8_t categoryReason = 0, networkDirection = 0;
  std::uint64_t bytesSent = 0, bytesReceived = 0;
  std::uint32_t durationMs = 0;
  std::uint16_t tftCode = 0;
  std::string fileName;
  std::uint32_t scanDuration = 0;
  std::string policyNames;
  std::uint32_t role = 0;
  std::string userName;
  std::vector<ExtendedFrame> extended;
};

struct ThreatInfo {
  std::uint16_t severity = 0;
  std::string assessment, reportUrl;
};

struct Record8 {
  std::uint16_t length = 0;
  std::uint32_t threatTime = 0;
  std::string sessionId;
  std::uint16_t sequence = 0, protocolId = 0;
  std::string httpMethod;
  Address source, destination, proxy;
  std::uint16_t returnCode = 0, fileType = 0;
  std::uint64_t fileSize = 0;
  std::string fileUrl, fileName, fileHash, archiveName, userPath, clusterId;
  std::uint8_t uploaded = 0, extendFlag = 0;
  std::optional<ThreatInfo> threat;  // present when the extend flag is 1
};

// Decodes a frame's data by its type (fills `frame.decoded` when it fits).
void Decode(ExtendedFrame& frame);

// Exactly one record: its bytes must be the whole of `bytes`.
Record6 ParseRecord6(std::string_view bytes);
Record8 ParseRecord8(std::string_view bytes);

// The client's side of one connection, fed as bytes arrive.
class StreamReader {
 public:
  struct Item {
    enum Kind { kGreeting, kVersion, kRecord6, kRecord8 } kind = kGreeting;
    int version = 0;  // kVersion: 6 or 8
    Record6 record6;
    Record8 record8;
    std::string raw;  // the item's bytes
  };

  void Feed(std::string_view bytes) { m_buffer.append(bytes); }
  // The next complete item; false when more bytes are needed. Throws
  // ParseError on bytes the server could not read (the reader is then
  // unusable, as the connection would be).
  bool Next(Item& item);
  // Bytes fed but not yet taken.
  std::size_t Pending() const { return m_buffer.size() - m_pos; }

 private:
  enum State { kWantGreeting, kWantVersion, kWantRecords };
  State m_state = kWantGreeting;
  int m_version = 0;
  std::string m_buffer;
  std::size_t m_pos = 0;
  std::size_t m_consumed = 0;  // offset of m_pos in the whole stream
};

}  // namespace logwire

#endif
