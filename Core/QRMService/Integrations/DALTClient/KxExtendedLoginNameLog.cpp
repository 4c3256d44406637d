#include "KxExtendedLoginNameLog.h"

#include "KxBStream.h"
#include "KxException.h"
#include "KxLogString.h"
#include "KxStringDevice.h"

KxExtendedLoginNameLog::KxExtendedLoginNameLog(const KxExtendedLog& source) : KxExtendedLog(eLoginName) {
  ConvertFrom(source, "Invalid KxExtendedLoginNameLog Record Type");
  if (!m_theData.empty()) Decode();
}

int KxExtendedLoginNameLog::Decode() {
  KxStringDevice device(m_theData);
  KxBStream in(device);
  try {
    m_loginName.clear();
    KxLogString::Read(in, m_loginName);
  } catch (const KxStreamException&) {
    return 0;
  }
  return 1;
}

int KxExtendedLoginNameLog::Encode() {
  std::string data;
  KxStringDevice device(data);
  KxBStream out(device);
  KxLogString::Write(out, m_loginName);
  out.Flush();
  m_theData.swap(data);
  return 1;
}
