#include "KxExtendedBlockLog.h"

#include "KxBStream.h"
#include "KxException.h"
#include "KxLogString.h"
#include "KxStringDevice.h"

KxExtendedBlockLog::KxExtendedBlockLog(const KxExtendedLog& source) : KxExtendedLog(eBlock) {
  ConvertFrom(source, "Invalid KxExtendedBlockLog Record Type");
  if (!m_theData.empty()) Decode();
}

int KxExtendedBlockLog::Decode() {
  KxStringDevice device(m_theData);
  KxBStream in(device);
  try {
    m_keyword.clear();
    KxLogString::Read(in, m_keyword);
  } catch (const KxStreamException&) {
    return 0;
  }
  return 1;
}

int KxExtendedBlockLog::Encode() {
  std::string data;
  KxStringDevice device(data);
  KxBStream out(device);
  KxLogString::Write(out, m_keyword);
  out.Flush();
  m_theData.swap(data);
  return 1;
}
