/*
 * Fills the handler itself, which is also the log request, from a block of numbers and three
 * texts, then hands it on and replies. The reply comes last, so an exception while handing over
 * leaves the message unanswered here.
 */
#include "KxDALTEnhancedLog.h"

#include <cstdint>

#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxDALTHeader.h"
#include "KxDALTLogSteps.h"

int KxDALTEnhancedLog::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  m_connection->readLogRequest();
  setIsEnhancedLogReq(true);
  KxDALTLogSteps::ClassicFields f;
  // Read only to move the stream past it.
  std::uint32_t reserved = 0;
  stream >> reserved >> f.time >> f.source >> f.dest >> f.disposition >> f.category >> f.sent >> f.received >>
      f.duration;
  KxDALTLogSteps::SetClassicFields(*this, f);
  KxDALTLogSteps::ReadText(stream, m_url, false);
  KxDALTLogSteps::ReadText(stream, m_username, false);
  KxDALTLogSteps::ReadText(stream, m_keyword, false);
  KxDALTLogSteps::ResolveDestination(*this, *m_connection);
  KxDALTLogSteps::SetPartnerAddress(*this, *m_connection);
  KxDALTLogSteps::Hand(*this, *m_connection);
  KxDALTLogSteps::Reply(stream, header);
  return KxDALTHeader::DALT_NO_ERROR;
}
