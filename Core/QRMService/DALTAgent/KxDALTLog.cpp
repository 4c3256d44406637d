/*
 * Reads a classic log body field by field into the handler itself, then hands it to the log agent.
 * The reply comes before name resolution, so a slow lookup does not delay the partner.
 */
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
  KxDALTLogSteps::ClassicFields f;
  std::uint16_t serviceType = 0, reserved = 0, lookupCode = 0;
  // The extraction order is the wire layout. Both reserved words land in one variable, and they,
  // the service type and the lookup code are read just to keep the position.
  stream >> f.time >> serviceType >> reserved >> f.source >> f.dest >> lookupCode >> f.disposition >> f.category >>
      reserved >> f.sent >> f.received >> f.duration;
  KxDALTLogSteps::SetClassicFields(*this, f);
  KxDALTLogSteps::ReadText(stream, m_url, padded);
  KxDALTLogSteps::ReadText(stream, m_username, padded);
  KxDALTLogSteps::ReadText(stream, m_keyword, padded);
  if (header.getCommand() == KxDALTHeader::LOG_URL_ID) KxDALTLogSteps::Reply(stream, header);
  KxDALTLogSteps::ResolveDestination(*this, *m_connection);
  KxDALTLogSteps::SetPartnerAddress(*this, *m_connection);
  KxDALTLogSteps::Hand(*this, *m_connection);
  return KxDALTHeader::DALT_NO_ERROR;
}
