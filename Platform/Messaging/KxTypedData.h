#ifndef KXTYPEDDATA_H
#define KXTYPEDDATA_H

#include "KxCommStream.h"
#include "KxRawData.h"

// A raw block that holds one encoded record (any type with KxCommStream
// operators). Encode replaces the block; Decode reads the record from the
// block's start each time, throwing KxCommException when it is malformed.
class KxTypedData : public KxRawData {
 public:
  KxTypedData() = default;

  template <class Rec>
  void Encode(const Rec& record) {
    KxCommStream s;
    s << record;
    m_bytes = s.Buffer();
  }

  template <class Rec>
  void Decode(Rec& record) const {
    KxCommStream s(m_bytes.data(), m_bytes.size());
    s >> record;
  }
};

#endif
