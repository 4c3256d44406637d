/*
 * Reads the fixed fields of a protocol log message in wire order into locals and copies them into
 * the handler, which is itself the log request. The shared log steps then add the partner's
 * address, queue the record and write the reply.
 */
#include "KxDALTProtocolLog.h"

#include <cstdint>
#include <string>

#include "KxBStream.h"
#include "KxCategoryAgent.h"
#include "KxDALTConnection.h"
#include "KxDALTHeader.h"
#include "KxDALTLogSteps.h"

int KxDALTProtocolLog::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  m_connection->readLogRequest();
  setIsProtoLogReq(true);
  std::uint32_t reserved = 0, time = 0, source = 0, dest = 0, sent = 0, received = 0, duration = 0;
  std::uint16_t port = 0, responseCode = 0, disposition = 0, nameLength = 0;
  stream >> reserved >> time >> source >> dest >> port >> responseCode >> disposition >> sent >> received >>
      duration >> nameLength;
  setTime(time);
  setSourceAddress(KxInetAddress(source, 0));
  setDestAddress(KxInetAddress(dest, 0));
  SetPort(port);
  setResponseCode(responseCode);
  setDisposition(static_cast<DISPOSITION>(disposition));
  setBytesSent(sent);
  setBytesReceived(received);
  setDuration(duration);
  // The handler serves message after message, so without this a nameLength of 0 would keep the
  // previous message's name.
  m_protocol.clear();
  if (nameLength > 0) stream.ReadWString(m_protocol, nameLength);
  KxDALTLogSteps::SetPartnerAddress(*this, *m_connection);
  setCategory(KxCategoryAgent::s_protocolCatNumber);
  KxDALTLogSteps::Hand(*this, *m_connection);
  KxDALTLogSteps::Reply(stream, header);
  return KxDALTHeader::DALT_NO_ERROR;
}
