#include "KxExtendedContentStrippingLog.h"

#include "KxBStream.h"
#include "KxException.h"
#include "KxLogString.h"
#include "KxStringDevice.h"

KxExtendedContentStrippingLog::KxExtendedContentStrippingLog(const KxExtendedLog& source) : KxExtendedLog(eContentStrip) {
  ConvertFrom(source, "Invalid KxExtendedContentStrippingLog Record Type");
  if (!m_theData.empty()) Decode();
}

int KxExtendedContentStrippingLog::Decode() {
  KxStringDevice device(m_theData);
  KxBStream in(device);
  try {
    in >> m_contentStrip;
  } catch (const KxStreamException&) {
    return 0;
  }
  return 1;
}

int KxExtendedContentStrippingLog::Encode() {
  std::string data;
  KxStringDevice device(data);
  KxBStream out(device);
  out << m_contentStrip;
  out.Flush();
  m_theData.swap(data);
  return 1;
}
