/*
 * Builds integration-protocol messages from typed fields and splits replies back into header and
 * body. The append calls grow one body string and return the message, so they chain in wire order.
 * The header is added only by Bytes or BytesWithLength, since its length depends on the finished
 * body. Hex and FromHex turn raw bytes into readable text and back.
 */
#include "DaltWire.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace daltwire {

namespace {
// Shifts from the top byte down: v = 0x0102 with bytes = 2 gives 01 02. Bits above that width are
// dropped.
void Put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The caller must have checked that at + bytes fits. The unsigned cast keeps a byte such as 0xFF
// from sign-extending over those already read.
std::uint64_t Get(const std::string& in, size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}
}  // namespace

Message::Message(std::uint16_t type, std::uint16_t version, std::uint32_t id)
    : m_type(type), m_version(version), m_id(id) {}

Message& Message::U8(std::uint8_t v) {
  Put(m_body, v, 1);
  return *this;
}
Message& Message::U16(std::uint16_t v) {
  Put(m_body, v, 2);
  return *this;
}
Message& Message::U32(std::uint32_t v) {
  Put(m_body, v, 4);
  return *this;
}
Message& Message::U64(std::uint64_t v) {
  Put(m_body, v, 8);
  return *this;
}

Message& Message::Text(const std::string& text) {
  U16(static_cast<std::uint16_t>(text.size()));
  m_body += text;
  // The pad byte is not in the count: "abc" becomes 00 03 61 62 63 00.
  if (m_version == 0x0400 && text.size() % 2 == 1) m_body.push_back('\0');
  return *this;
}

Message& Message::Ipv4(const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) throw std::invalid_argument("not an IPv4 address: " + address);
  return U32(ntohl(parsed.s_addr));
}

Message& Message::Address16(const std::array<std::uint8_t, 16>& bytes) {
  m_body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return *this;
}

Message& Message::Raw(const std::string& bytes) {
  m_body += bytes;
  return *this;
}

std::string Message::Bytes() const { return BytesWithLength(static_cast<std::uint16_t>(m_body.size() + 12)); }

std::string Message::BytesWithLength(std::uint16_t length) const {
  std::string out;
  Put(out, length, 2);
  Put(out, m_version, 2);
  Put(out, m_type, 2);
  Put(out, 0, 2);
  Put(out, m_id, 4);
  return out + m_body;
}

bool ParseReply(const std::string& bytes, Reply& reply) {
  if (bytes.size() < 12) return false;
  reply.length = static_cast<std::uint16_t>(Get(bytes, 0, 2));
  reply.version = static_cast<std::uint16_t>(Get(bytes, 2, 2));
  reply.command = static_cast<std::uint16_t>(Get(bytes, 4, 2));
  reply.flags = static_cast<std::uint16_t>(Get(bytes, 6, 2));
  reply.id = static_cast<std::uint32_t>(Get(bytes, 8, 4));
  // A length under 12 would make the subtraction below wrap. On false the header fields may
  // already be overwritten, so use them only after true.
  if (reply.length < 12 || bytes.size() < reply.length) return false;
  reply.body = bytes.substr(12, reply.length - 12);
  return true;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char digits[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(bytes[i]));
    if (i) out.push_back(' ');
    out += digits;
  }
  return out;
}

bool FromHex(const std::string& text, std::string& bytes) {
  std::string digits;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits.push_back(c);
  }
  if (digits.size() % 2) return false;
  // Cleared only once the whole text has passed, so a failed call leaves bytes unchanged.
  bytes.clear();
  for (size_t i = 0; i < digits.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return true;
}

}  // namespace daltwire
