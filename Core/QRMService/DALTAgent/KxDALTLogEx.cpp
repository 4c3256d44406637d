/*
 * Turns an extended log body into a local log request and hands it to the log agent. Fixed fields
 * come first, then the protocol name from the policy data, then the counters and three texts; only
 * after the whole body is read can the reply, the DNS step and the choice of source server follow.
 */
#include "KxDALTLogEx.h"

#include <cstdint>
#include <string>

#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxDALTHeader.h"
#include "KxDALTLogSteps.h"
#include "KxException.h"
#include "KxLogRequest.h"
#include "KxPolicyAgent.h"
#include "KxPolicySetData.h"

int KxDALTLogEx::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  m_connection->readLogRequest();
  const bool padded = header.getVersion() == KxDALTHeader::s_paddingVersion;
  KxLogRequest request;
  std::int32_t time = 0;
  std::uint32_t source = 0, dest = 0;
  std::int16_t resultType = 0, lookupCode = 0, disposition = 0, protocolId = 0;
  std::uint16_t category = 0, port = 0;
  stream >> time >> source >> dest >> resultType >> lookupCode >> disposition >> category >> port >> protocolId;
  request.setTime(time);
  request.setSourceAddress(KxInetAddress(source, 0));
  request.setDestAddress(KxInetAddress(dest, 0));
  request.setIsProtoLogReq(resultType == 1);
  // The wire value is signed 16-bit and is widened to 32 bits with its sign before it becomes the
  // enum.
  request.setDisposition(static_cast<KxLogRequest::DISPOSITION>(static_cast<std::int32_t>(disposition)));
  request.setCategory(category);
  request.SetPort(port);
  request.SetProtocolID(static_cast<std::uint16_t>(protocolId));
  {
    KxPolicyAgent* agent = KxPolicyAgent::itself();
    // This throw comes before the counters and texts are read and before the reply, so a type 164
    // sender gets no success answer.
    if (!agent) throw KxException("KxDALTLogEx::handleRequest: no policy agent");
    const KxPolicySetData& data = agent->getData();
    request.SetProtocol(data.GetProtocolName(protocolId));
    // For HTTP this undoes the name and port set just above; the protocol id stays in the request.
    if (protocolId == data.GetHTTPProtocolId()) {
      request.SetProtocol(KxWString());
      request.SetPort(0);
    }
  }
  std::int16_t transport = 0, reserved = 0;
  std::int32_t sent = 0, received = 0, duration = 0;
  stream >> transport >> reserved >> sent >> received >> duration;
  request.setIsEnhancedLogReq(reserved == ENHANCED_LOG_ON);
  request.setBytesSent(static_cast<std::uint32_t>(sent));
  request.setBytesReceived(static_cast<std::uint32_t>(received));
  request.setDuration(duration);
  std::string text;
  KxDALTLogSteps::ReadSignedText(stream, text, padded);
  request.setUrl(text);
  KxDALTLogSteps::ReadSignedText(stream, text, padded);
  request.setUsername(text);
  KxDALTLogSteps::ReadSignedText(stream, text, padded);
  request.setKeyword(text);
  if (header.getCommand() == KxDALTHeader::LOG_EX_ID) KxDALTLogSteps::Reply(stream, header);
  KxDALTLogSteps::ResolveDestination(request, *m_connection);
  // The partner's address is a fallback, set only when no override is configured.
  if (!KxDALTLogSteps::SetOverrideAddress(request)) KxDALTLogSteps::SetPartnerAddress(request, *m_connection);
  KxDALTLogSteps::Hand(request, *m_connection);
  return KxDALTHeader::DALT_NO_ERROR;
}
