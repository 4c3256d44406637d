#ifndef KXEXTENDEDCONTENTSTRIPPINGLOG_H
#define KXEXTENDEDCONTENTSTRIPPINGLOG_H

#include <cstdint>
#include <string>

#include "KxExtendedLog.h"

// Content stripping (type 3). Data: u16 stripping bits.
class KxExtendedContentStrippingLog : public KxExtendedLog {
 public:
  KxExtendedContentStrippingLog() : KxExtendedLog(eContentStrip) {}
  // Decodes a record read as generic. Throws (a C string)
  // "Invalid KxExtendedContentStrippingLog Record Type"
  // when its type is another.
  explicit KxExtendedContentStrippingLog(const KxExtendedLog& source);
  ~KxExtendedContentStrippingLog() override = default;

  int Decode() override;
  int Encode() override;

  std::uint16_t m_contentStrip = 0;
};

#endif
