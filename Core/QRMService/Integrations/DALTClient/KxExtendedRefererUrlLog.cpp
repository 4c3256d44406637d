/*
 * Carries one URL as the record's whole data. Conversion from a generic record checks the type,
 * copies the data and decodes it; empty data leaves the URL empty.
 */
#include "KxExtendedRefererUrlLog.h"

#include "KxBStream.h"
#include "KxLogString.h"

KxExtendedRefererUrlLog::KxExtendedRefererUrlLog(const KxExtendedLog& source) : KxExtendedLog(eRefererUrl) {
  ConvertFrom(source, "Invalid KxExtendedRefererUrlLog Record Type");
  if (!m_theData.empty()) Decode();
}

int KxExtendedRefererUrlLog::Decode() {
  return DecodeWith([this](KxBStream& in) {
    m_refererUrl.clear();
    KxLogString::Read(in, m_refererUrl);
  });
}

int KxExtendedRefererUrlLog::Encode() {
  return EncodeWith([this](KxBStream& out) {
    KxLogString::Write(out, m_refererUrl);
  });
}
