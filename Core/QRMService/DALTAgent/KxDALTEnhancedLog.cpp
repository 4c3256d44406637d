#include "KxDALTEnhancedLog.h"

#include <cstdint>

#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxDALTHeader.h"
#include "KxDALTLogSteps.h"

int KxDALTEnhancedLog::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  m_connection->readLogRequest();
  setIsEnhancedLogReq(true);
  std::uint32_t reserved = 0, time = 0, source = 0, dest = 0, sent = 0, received = 0, duration = 0;
  std::uint16_t disposition = 0, category = 0;
  stream >> reserved >> time >> source >> dest >> disposition >> category >> sent >> received >> duration;
  setTime(time);
  setSourceAddress(KxInetAddress(source, 0));
  setDestAddress(KxInetAddress(dest, 0));
  setDisposition(static_cast<DISPOSITION>(disposition));
  setCategory(category);
  setBytesSent(sent);
  setBytesReceived(received);
  setDuration(duration);
  KxDALTLogSteps::ReadText(stream, m_url, false);
  KxDALTLogSteps::ReadText(stream, m_username, false);
  KxDALTLogSteps::ReadText(stream, m_keyword, false);
  KxDALTLogSteps::ResolveDestination(*this, *m_connection);
  KxDALTLogSteps::SetPartnerAddress(*this, *m_connection);
  KxDALTLogSteps::Hand(*this, *m_connection);
  KxDALTLogSteps::Reply(stream, header);
  return KxDALTHeader::DALT_NO_ERROR;
}
