#include "KxDALTLog.h"

#include <cstdint>
#include <string>

#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxDALTHeader.h"
#include "KxDALTLogSteps.h"

int KxDALTLog::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  m_connection->readLogRequest();
  const bool padded = header.getVersion() == KxDALTHeader::s_paddingVersion;
  std::uint32_t time = 0, source = 0, dest = 0, sent = 0, received = 0, duration = 0;
  std::uint16_t serviceType = 0, reserved = 0, lookupCode = 0, disposition = 0, category = 0;
  stream >> time >> serviceType >> reserved >> source >> dest >> lookupCode >> disposition >> category >> reserved >>
      sent >> received >> duration;
  setTime(time);
  setSourceAddress(KxInetAddress(source, 0));
  setDestAddress(KxInetAddress(dest, 0));
  setDisposition(static_cast<DISPOSITION>(disposition));
  setCategory(category);
  setBytesSent(sent);
  setBytesReceived(received);
  setDuration(duration);
  KxDALTLogSteps::ReadText(stream, m_url, padded);
  KxDALTLogSteps::ReadText(stream, m_username, padded);
  KxDALTLogSteps::ReadText(stream, m_keyword, padded);
  if (header.getCommand() == KxDALTHeader::LOG_URL_ID) KxDALTLogSteps::Reply(stream, header);
  KxDALTLogSteps::ResolveDestination(*this, *m_connection);
  KxDALTLogSteps::SetPartnerAddress(*this, *m_connection);
  KxDALTLogSteps::Hand(*this, *m_connection);
  return KxDALTHeader::DALT_NO_ERROR;
}
