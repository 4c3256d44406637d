/*
 * Builds and parses the fixed header in front of the body items, keeping both in the one buffer
 * m_buf. Header fields go through Word and SetWord, which fix the byte order, while Written
 * refreshes the length word. Outgoing messages start from a zeroed header; incoming bytes are
 * taken as they are and checked by FromWire.
 */
#include "KxMessage.h"

#include "KxCommException.h"

KxMessage::KxMessage(uint32_t bodySize) {
  m_buf.reserve(PARAMETER_OFFSET + bodySize);
  m_buf.assign(PARAMETER_OFFSET, 0);
  // Reading skips the header and begins at byte 40.
  SetStart(PARAMETER_OFFSET);
  SetWord(MAGIC_NUMBER_OFFSET, MAGIC_NUMBER);
  // Sets the length of a still empty message to 40.
  Written();
}

KxMessage::KxMessage(KxMessageType type, uint32_t bodySize) : KxMessage(bodySize) { SetType(type); }

KxMessage::KxMessage(const KxObjectAddress& to, const KxObjectAddress& from, uint32_t id, uint32_t bodySize,
                     KxMessageType type)
    : KxMessage(type, bodySize) {
  SetTo(to);
  SetFrom(from);
  SetId(id);
}

// Writes no header word, so FromWire can test the magic number and length that really arrived.
KxMessage::KxMessage(Raw, const void* data, size_t size) : KxCommStream(data, size) { SetStart(PARAMETER_OFFSET); }

KxMessage KxMessage::FromWire(const void* data, size_t size) {
  // Must come first: Word indexes the buffer without a bounds check.
  if (size < PARAMETER_OFFSET) throw KxCommException("Message shorter than its header", ERR_COMMF_INVALID_MESSAGE);
  KxMessage m(Raw{}, data, size);
  if (m.GetMagic() != MAGIC_NUMBER) throw KxCommException("Message without the magic number", ERR_COMMF_INVALID_MESSAGE);
  if (m.GetLength() != size) throw KxCommException("Message length word does not match", ERR_COMMF_INVALID_MESSAGE);
  return m;
}

uint32_t KxMessage::Word(size_t o) const {
  // Bytes 00 00 01 85 give 0x185, or 389. The casts come before the shifts so that a high first
  // byte cannot overflow a signed int.
  return (uint32_t(m_buf[o]) << 24) | (uint32_t(m_buf[o + 1]) << 16) | (uint32_t(m_buf[o + 2]) << 8) | m_buf[o + 3];
}

void KxMessage::SetWord(size_t o, uint32_t v) {
  m_buf[o] = uint8_t(v >> 24);
  m_buf[o + 1] = uint8_t(v >> 16);
  m_buf[o + 2] = uint8_t(v >> 8);
  m_buf[o + 3] = uint8_t(v);
}

void KxMessage::Written() { SetWord(LENGTH_OFFSET, static_cast<uint32_t>(m_buf.size())); }

KxObjectAddress KxMessage::GetTo() const {
  // The port fills a whole word, of which the low 16 bits are kept.
  return KxObjectAddress(Word(TO_ADDRESS_IP_OFFSET), static_cast<uint16_t>(Word(TO_ADDRESS_PORT_OFFSET)),
                         Word(TO_ADDRESS_ID_OFFSET));
}

KxObjectAddress KxMessage::GetFrom() const {
  return KxObjectAddress(Word(FROM_ADDRESS_IP_OFFSET), static_cast<uint16_t>(Word(FROM_ADDRESS_PORT_OFFSET)),
                         Word(FROM_ADDRESS_ID_OFFSET));
}

void KxMessage::SetTo(const KxObjectAddress& a) {
  SetWord(TO_ADDRESS_IP_OFFSET, a.GetIpAddress(false));
  SetWord(TO_ADDRESS_PORT_OFFSET, a.GetPort());
  SetWord(TO_ADDRESS_ID_OFFSET, a.m_id);
}

void KxMessage::SetFrom(const KxObjectAddress& a) {
  SetWord(FROM_ADDRESS_IP_OFFSET, a.GetIpAddress(false));
  SetWord(FROM_ADDRESS_PORT_OFFSET, a.GetPort());
  SetWord(FROM_ADDRESS_ID_OFFSET, a.m_id);
}
