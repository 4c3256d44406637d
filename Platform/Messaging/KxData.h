#ifndef KXDATA_H
#define KXDATA_H

#include <cstdint>

class KxCommStream;

// A data object carried in a message (notification data, raw blocks). In a
// message it travels as a u32 length (GetMessageSize) and the bytes Save
// writes; Load reads them back and may read at most that many bytes (the
// stream refuses more).
class KxData {
 public:
  virtual ~KxData() = default;
  virtual uint32_t GetMessageSize() const = 0;
  virtual void Save(KxCommStream& stream) const = 0;
  virtual void Load(KxCommStream& stream) = 0;
};

#endif
