#ifndef DALTWIRE_H
#define DALTWIRE_H

#include <array>
#include <cstdint>
#include <string>

namespace daltwire {

// Builds one integration-protocol message: the 12-byte header (total
// length, version, type, a zero word, request id) and a body of typed
// fields, all big-endian.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t version, std::uint32_t id);

  Message& U8(std::uint8_t v);
  Message& U16(std::uint16_t v);
  Message& U32(std::uint32_t v);
  Message& U64(std::uint64_t v);
  Message& I8(std::int8_t v) { return U8(static_cast<std::uint8_t>(v)); }
  Message& I16(std::int16_t v) { return U16(static_cast<std::uint16_t>(v)); }
  Message& I32(std::int32_t v) { return U32(static_cast<std::uint32_t>(v)); }
  Message& I64(std::int64_t v) { return U64(static_cast<std::uint64_t>(v)); }
  // A u16 byte count and the bytes; an odd count is padded with one zero
  // byte when the version is 0x0400.
  Message& Text(const std::string& text);
  // An IPv4 address "a.b.c.d" as a u32, the first octet most significant.
  Message& Ipv4(const std::string& address);
  // 16 address bytes in network order (IPv6 form).
  Message& Address16(const std::array<std::uint8_t, 16>& bytes);
  // Bytes as they are.
  Message& Raw(const std::string& bytes);

  const std::string& Body() const { return m_body; }
  // The whole message; its length word counts header and body.
  std::string Bytes() const;
  // The whole message with the length word set to `length`, whatever the
  // body holds (for framing tests).
  std::string BytesWithLength(std::uint16_t length) const;

 private:
  std::uint16_t m_type;
  std::uint16_t m_version;
  std::uint32_t m_id;
  std::string m_body;
};

// A reply as read off the wire.
struct Reply {
  std::uint16_t length = 0;
  std::uint16_t version = 0;
  std::uint16_t command = 0;  // the status in an error reply of 0x0400 and above
  std::uint16_t flags = 0;
  std::uint32_t id = 0;
  std::string body;  // the bytes after the header, up to `length`
};

// Parses the first reply in `bytes`: false when fewer than 12 bytes or
// fewer than its length word announces are there.
bool ParseReply(const std::string& bytes, Reply& reply);

// Hex text of bytes, two digits each, separated by spaces.
std::string Hex(const std::string& bytes);
// Bytes from hex text (spaces allowed); false on a bad digit or odd count.
bool FromHex(const std::string& text, std::string& bytes);

}  // namespace daltwire

#endif
