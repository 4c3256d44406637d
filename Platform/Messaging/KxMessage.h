#ifndef KXMESSAGE_H
#define KXMESSAGE_H

#include <cstddef>
#include <cstdint>

#include "KxCommStream.h"
#include "KxObjectAddress.h"

// One framework message: a 40-byte header and the body items
// (KxCommStream). Header words, all big-endian:
//   0 magic 0x19040270, 4 length of the whole message, 8 id, 12 type,
//   16/20/24 receiver IPv4 (host-order value), port, object id,
//   28/32/36 sender IPv4, port, object id.
// The length word follows every write. Reading starts at the first item;
// Reset() goes back to it. A plain value; one thread at a time.
class KxMessage : public KxCommStream {
 public:
  enum KxMessageType : uint32_t {
    STATUS = 0,
    METHOD = 1,
    METHOD_RETURN = 2,
    GET_VERSION = 3,
    RELOAD = 4,
    CALLBACK_REGISTER = 5,
    CALLBACK_DEREGISTER = 6,
    CALLBACK_REREGISTER = 7,
    CALLBACK_INVOKED = 8,
  };

  static constexpr uint32_t MAGIC_NUMBER = 0x19040270;
  static constexpr size_t MAGIC_NUMBER_OFFSET = 0;
  static constexpr size_t LENGTH_OFFSET = 4;
  static constexpr size_t MESSAGE_ID_OFFSET = 8;
  static constexpr size_t MESSAGE_TYPE_OFFSET = 12;
  static constexpr size_t TO_ADDRESS_IP_OFFSET = 16;
  static constexpr size_t TO_ADDRESS_PORT_OFFSET = 20;
  static constexpr size_t TO_ADDRESS_ID_OFFSET = 24;
  static constexpr size_t FROM_ADDRESS_IP_OFFSET = 28;
  static constexpr size_t FROM_ADDRESS_PORT_OFFSET = 32;
  static constexpr size_t FROM_ADDRESS_ID_OFFSET = 36;
  static constexpr size_t PARAMETER_OFFSET = 40;

  // `bodySize` is room reserved for the items; the body may still grow.
  explicit KxMessage(uint32_t bodySize = 0);
  KxMessage(KxMessageType type, uint32_t bodySize);
  KxMessage(const KxObjectAddress& to, const KxObjectAddress& from, uint32_t id, uint32_t bodySize,
            KxMessageType type);
  KxMessage(const KxMessage&) = default;
  KxMessage& operator=(const KxMessage&) = default;

  // A message from its wire bytes: at least 40 bytes, the magic number and a
  // length word equal to `size`, else KxCommException.
  static KxMessage FromWire(const void* data, size_t size);

  KxObjectAddress GetTo() const;
  KxObjectAddress GetFrom() const;
  void SetTo(const KxObjectAddress& a);
  void SetFrom(const KxObjectAddress& a);
  uint32_t GetId() const { return Word(MESSAGE_ID_OFFSET); }
  void SetId(uint32_t id) { SetWord(MESSAGE_ID_OFFSET, id); }
  // The raw type word (may be above CALLBACK_INVOKED in a foreign message).
  uint32_t GetType() const { return Word(MESSAGE_TYPE_OFFSET); }
  void SetType(uint32_t type) { SetWord(MESSAGE_TYPE_OFFSET, type); }
  uint32_t GetLength() const { return Word(LENGTH_OFFSET); }
  uint32_t GetMagic() const { return Word(MAGIC_NUMBER_OFFSET); }
  // Body bytes written so far.
  uint32_t GetBodySize() const { return static_cast<uint32_t>(m_buf.size() - PARAMETER_OFFSET); }

  // Reading starts again at the first item.
  void Reset() { Rewind(); }

 protected:
  void Written() override;

 private:
  struct Raw {};
  KxMessage(Raw, const void* data, size_t size);
  uint32_t Word(size_t offset) const;
  void SetWord(size_t offset, uint32_t v);
};

#endif
