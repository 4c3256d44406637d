#include "KxExtendedRefererUrlLog.h"

#include "KxBStream.h"
#include "KxException.h"
#include "KxLogString.h"
#include "KxStringDevice.h"

KxExtendedRefererUrlLog::KxExtendedRefererUrlLog(const KxExtendedLog& source) : KxExtendedLog(eRefererUrl) {
  ConvertFrom(source, "Invalid KxExtendedRefererUrlLog Record Type");
  if (!m_theData.empty()) Decode();
}

int KxExtendedRefererUrlLog::Decode() {
  KxStringDevice device(m_theData);
  KxBStream in(device);
  try {
    m_refererUrl.clear();
    KxLogString::Read(in, m_refererUrl);
  } catch (const KxStreamException&) {
    return 0;
  }
  return 1;
}

int KxExtendedRefererUrlLog::Encode() {
  std::string data;
  KxStringDevice device(data);
  KxBStream out(device);
  KxLogString::Write(out, m_refererUrl);
  out.Flush();
  m_theData.swap(data);
  return 1;
}
