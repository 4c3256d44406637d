#ifndef KXRAWDATA_H
#define KXRAWDATA_H

#include <cstdint>
#include <vector>

#include "KxData.h"

// An opaque block of bytes; in a message it is its length (u32) and bytes.
class KxRawData : public KxData {
 public:
  KxRawData() = default;
  KxRawData(const void* data, uint32_t size);

  uint32_t GetMessageSize() const override { return static_cast<uint32_t>(m_bytes.size()); }
  void Save(KxCommStream& stream) const override;
  // Takes every byte left in the data item.
  void Load(KxCommStream& stream) override;

  const std::vector<uint8_t>& GetBytes() const { return m_bytes; }
  void SetBytes(const void* data, uint32_t size);

 protected:
  std::vector<uint8_t> m_bytes;
};

#endif
