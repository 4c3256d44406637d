/*
 * Decodes the header shared by traced protocol messages and renders it as text. The reading
 * constructor takes the header fields in wire order and keeps the raw bytes, while NewFailedDecode
 * keeps bytes without reading any field. The present methods append to the caller's string, so
 * header, body and hex come out in the order the caller invokes them. What presentHeader prints
 * depends on the direction, which is set after construction.
 */
#include "KxDALTMessage.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "KxDALTReader.h"

KxDALTMessage::KxDALTMessage() = default;

KxDALTMessage::KxDALTMessage(const char* buffer, unsigned long size) {
  // The reads must follow the wire order: four 16-bit words and one 32-bit word, 12 bytes in all.
  KxDALTReader reader(buffer, size, 0);
  m_messageLength = reader.u16();
  m_version = reader.u16();
  m_messageType = reader.u16();
  m_bitMap = reader.u16();
  m_messageID = reader.u32();
  // The smaller count wins: a length word of 40 with 30 bytes traced keeps 30, and with 64 bytes
  // traced it keeps 40, dropping what lies after the message.
  m_rawBuffer.assign(buffer, std::min<unsigned long>(m_messageLength, size));
}

KxDALTMessage::~KxDALTMessage() = default;

std::unique_ptr<KxDALTMessage> KxDALTMessage::NewFailedDecode(const char* buffer, unsigned long size) {
  auto message = std::make_unique<KxDALTMessage>();
  message->m_rawBuffer.assign(buffer, size);
  message->m_exception = true;
  return message;
}

std::string KxDALTMessage::TimeText(const accu_time& timeStamp) {
  const std::time_t seconds = static_cast<std::time_t>(timeStamp.time);
  char ctimeText[32];
  std::tm local;
  if (ctime_r(&seconds, ctimeText) == nullptr || localtime_r(&seconds, &local) == nullptr) {
    // Out of the calendar's range: a stamp from a damaged dump.
    return std::to_string(timeStamp.time) + "." + std::to_string(timeStamp.millitm);
  }
  return std::string(ctimeText, 19) + "." + std::to_string(timeStamp.millitm) + " " +
         std::to_string(local.tm_year + 1900L);
}

void KxDALTMessage::presentHeader(std::string& text, NameMap& messageMap) const {
  text += std::string(41, '-') + "\n";
  text += "Time = " + TimeText(m_timeStamp) + "\n";
  // The header fields of a failed decode are still 0, so printing stops before they could pass for
  // real values.
  if (m_exception) {
    text += "ERROR: Could Not Decode Message (Exception Thrown)\n";
    return;
  }
  char hex[16];
  text += "Message Length = " + std::to_string(m_messageLength) + "\n";
  std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(m_version));
  text += "Protocol Version = " + std::string(hex) + "\n";
  std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(m_bitMap));
  text += "Bit Map = " + std::string(hex) + "\n";
  text += "Message ID = " + std::to_string(m_messageID) + "\n";
  if (m_direction == kInvalidRequest) {
    text += "ERROR: Invalid Request\n";
  } else if (m_direction == kResponse && m_bitMap != 0) {
    // In a response a nonzero bit map means that the type word carries an error code; it is looked
    // up in the same name table as the message types.
    text += "ERROR CODE = " + Name(messageMap, m_messageType) + "\n";
  } else {
    text += "Message Type = " + Name(messageMap, m_messageType) +
            (m_direction == kRequest ? " Request" : " Response") + "\n";
  }
}

void KxDALTMessage::presentBody(std::string&, NameMap&, NameMap&) const {}

void KxDALTMessage::presentHex(std::string& text) const {
  static const char kDigits[] = "0123456789ABCDEF";
  text += "\nRaw Data:\n";
  for (std::size_t i = 0; i < m_rawBuffer.size(); ++i) {
    // The unsigned cast keeps the shift result within 0 to 15; a negative char would index before
    // the digit table.
    const unsigned char byte = static_cast<unsigned char>(m_rawBuffer[i]);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
    // The second test ends a short last row. With 20 bytes the rows hold 16 and 4; with exactly 16
    // both tests hold at once and one line break is written.
    if (i % 16 == 15 || i + 1 == m_rawBuffer.size()) text += '\n';
  }
}

// Without a zero byte find gives npos, and substr then returns the whole field.
std::string KxDALTMessage::Text(const std::string& field) { return field.substr(0, field.find('\0')); }

std::string KxDALTMessage::Address(std::uint32_t address) {
  // For example, 0x0A010203 gives 10.1.2.3.
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}
