#ifndef KXDALTMESSAGE_H
#define KXDALTMESSAGE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "KxDataHeader.h"

// One traced integration-protocol message, made by KxDALTMessageFactory and
// presented as text by KxDALTDecode. This base decodes the 12-byte header;
// each subclass decodes one message type's body in its constructor and
// presents it in presentBody.
//
// Constructors read through a KxDALTReader bounded by the traced byte count:
// a message whose header, length words or counts reach past the traced
// bytes throws (the decoder then keeps it as a failed decode). The name
// tables are the decoder's; looking up a missing code leaves an empty name
// under it. Presentation appends to a growing text.
class KxDALTMessage {
 public:
  typedef std::map<int, std::string> NameMap;

  // Directions.
  static constexpr unsigned long kRequest = 0;
  static constexpr unsigned long kResponse = 1;
  static constexpr unsigned long kInvalidRequest = 2;

  // An empty message.
  KxDALTMessage();
  // Decodes the header of the `size` bytes at `buffer` (a whole message as
  // on the wire); direction 0. Keeps min(message length, `size`) bytes.
  // Throws when fewer than 12 bytes were traced.
  KxDALTMessage(const char* buffer, unsigned long size);
  virtual ~KxDALTMessage();
  KxDALTMessage(const KxDALTMessage&) = delete;
  KxDALTMessage& operator=(const KxDALTMessage&) = delete;

  // A message that could not be decoded: keeps the `size` bytes, its header
  // fields stay 0, decodeFailed() is true.
  static std::unique_ptr<KxDALTMessage> NewFailedDecode(const char* buffer, unsigned long size);

  // The header block: a rule, the time, and the header fields with the
  // message's name (or the error line).
  void presentHeader(std::string& text, NameMap& messageMap) const;
  // The body fields; the base has none.
  virtual void presentBody(std::string& text, NameMap& map1, NameMap& map2) const;
  // An empty line, "Raw Data:", then the kept bytes 16 to a line in hex.
  virtual void presentHex(std::string& text) const;

  unsigned long getMessageID() const { return m_messageID; }
  unsigned short getMessageType() const { return m_messageType; }
  unsigned long getDirection() const { return m_direction; }
  void setDirection(unsigned long direction) { m_direction = direction; }
  std::int64_t getTimeStamp() const { return m_timeStamp.time; }
  void setTimeStamp(const accu_time& timeStamp) { m_timeStamp = timeStamp; }
  bool decodeFailed() const { return m_exception; }

 protected:
  // "Wed Jun 30 21:49:08.7 1993": ctime's first 19 characters in local
  // time, the milliseconds unpadded, the year.
  static std::string TimeText(const accu_time& timeStamp);
  // Helpers of the body presentations.
  static const std::string& Name(NameMap& map, int code) { return map[code]; }
  // A text field as shown: up to its first zero byte.
  static std::string Text(const std::string& field);
  // An IPv4 field (value as read big-endian): the first wire byte first.
  static std::string Address(std::uint32_t address);

  std::uint16_t m_messageLength = 0;
  std::uint16_t m_version = 0;
  std::uint16_t m_messageType = 0;
  std::uint16_t m_bitMap = 0;
  unsigned long m_messageID = 0;
  unsigned long m_direction = kRequest;
  accu_time m_timeStamp;
  bool m_exception = false;
  std::string m_rawBuffer;
};

#endif
