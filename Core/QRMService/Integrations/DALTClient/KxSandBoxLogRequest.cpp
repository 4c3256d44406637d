/*
 * Attaches a shared threat record, marks it as present and later fills it from a stream.
 */
#include "KxSandBoxLogRequest.h"

void KxSandBoxLogRequest::SetExtendedThreatInfoLog(ExtendedThreatInfoLogPtr_t record) {
  m_extendedLog = std::move(record);
  m_extendFlag = 1;
}

void KxSandBoxLogRequest::ReadExtendedThreatInfoLog(KxBStream& stream) {
  if (m_extendFlag == 1 && m_extendedLog) m_extendedLog->ReadStream(stream);
}
