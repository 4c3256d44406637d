#include "KxExtendedBlockLog.h"

#include "KxBStream.h"
#include "KxLogString.h"

KxExtendedBlockLog::KxExtendedBlockLog(const KxExtendedLog& source) : KxExtendedLog(eBlock) {
  ConvertFrom(source, "Invalid KxExtendedBlockLog Record Type");
  if (!m_theData.empty()) Decode();
}

int KxExtendedBlockLog::Decode() {
  return DecodeWith([this](KxBStream& in) {
    m_keyword.clear();
    KxLogString::Read(in, m_keyword);
  });
}

int KxExtendedBlockLog::Encode() {
  return EncodeWith([this](KxBStream& out) {
    KxLogString::Write(out, m_keyword);
  });
}
