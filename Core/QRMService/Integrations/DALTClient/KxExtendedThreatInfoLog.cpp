/*
 * Reads and writes the threat fields straight on the caller's stream, in the same order both ways.
 * A KxStreamException ends either one with 0, after part of the fields may have passed.
 */
#include "KxExtendedThreatInfoLog.h"

#include "KxBStream.h"
#include "KxException.h"
#include "KxLogString.h"

int KxExtendedThreatInfoLog::ReadStream(KxBStream& stream) {
  try {
    stream >> m_severity;
    KxLogString::Read(stream, m_analyAssess);
    KxLogString::Read(stream, m_reportURL);
  } catch (const KxStreamException&) {
    return 0;
  }
  return 1;
}

int KxExtendedThreatInfoLog::WriteStream(KxBStream& stream) const {
  try {
    stream << m_severity;
    KxLogString::Write(stream, m_analyAssess);
    KxLogString::Write(stream, m_reportURL);
    stream.Flush();
  } catch (const KxStreamException&) {
    return 0;
  }
  return 1;
}
