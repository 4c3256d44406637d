/*
 * Carries the login name as the record's only field, a counted string. Decode clears the old name
 * first, so data that ends early cannot leave it standing.
 */
#include "KxExtendedLoginNameLog.h"

#include "KxBStream.h"
#include "KxLogString.h"

KxExtendedLoginNameLog::KxExtendedLoginNameLog(const KxExtendedLog& source) : KxExtendedLog(eLoginName) {
  ConvertFrom(source, "Invalid KxExtendedLoginNameLog Record Type");
  if (!m_theData.empty()) Decode();
}

int KxExtendedLoginNameLog::Decode() {
  return DecodeWith([this](KxBStream& in) {
    m_loginName.clear();
    KxLogString::Read(in, m_loginName);
  });
}

int KxExtendedLoginNameLog::Encode() {
  return EncodeWith([this](KxBStream& out) {
    KxLogString::Write(out, m_loginName);
  });
}
