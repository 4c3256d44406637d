#ifndef LOADCOUNTINGSTORABLE_H
#define LOADCOUNTINGSTORABLE_H

#include <cstdint>

#include "KxHashTableStorage.h"

// The value of the duplicate e-mail table: a count that every successful
// read raises by one in the file, so a lookup sees how often the address
// was met.
class LoadCountingStorable : public KxHashTableStorage::Storable {
 public:
  LoadCountingStorable() = default;
  bool Write(KxDSFile& file) const override;
  bool Read(KxDSFile& file) override;
  std::uint32_t Count() const { return m_tCount; }

 private:
  std::uint32_t m_tCount = 1;
};

#endif
