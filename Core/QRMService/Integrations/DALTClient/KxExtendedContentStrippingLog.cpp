/*
 * Turns the stripping bits into the record's raw data and back, two bytes in all: Encode of 5
 * leaves 00 05. Empty data is not decoded, so the bits stay 0.
 */
#include "KxExtendedContentStrippingLog.h"

#include "KxBStream.h"
#include "KxLogString.h"

KxExtendedContentStrippingLog::KxExtendedContentStrippingLog(const KxExtendedLog& source) : KxExtendedLog(eContentStrip) {
  ConvertFrom(source, "Invalid KxExtendedContentStrippingLog Record Type");
  if (!m_theData.empty()) Decode();
}

int KxExtendedContentStrippingLog::Decode() {
  return DecodeWith([this](KxBStream& in) {
    in >> m_contentStrip;
  });
}

int KxExtendedContentStrippingLog::Encode() {
  return EncodeWith([this](KxBStream& out) {
    out << m_contentStrip;
  });
}
