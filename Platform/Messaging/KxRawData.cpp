/*
 * Holds a byte block and streams its content without a length, which the surrounding data item
 * carries.
 */
#include "KxRawData.h"

#include "KxCommStream.h"

KxRawData::KxRawData(const void* data, uint32_t size) { SetBytes(data, size); }

void KxRawData::SetBytes(const void* data, uint32_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  m_bytes.assign(p, p + size);
}

void KxRawData::Save(KxCommStream& stream) const { stream.WriteBytes(m_bytes.data(), m_bytes.size()); }

void KxRawData::Load(KxCommStream& stream) {
  // Reads into a separate vector, so a read that throws leaves m_bytes unchanged.
  std::vector<uint8_t> bytes(stream.BytesLeft());
  stream.ReadBytes(bytes.data(), bytes.size());
  m_bytes.swap(bytes);
}
