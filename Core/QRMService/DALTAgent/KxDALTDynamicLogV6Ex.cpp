/*
 * Decodes one binary log message into a request on the stack, writes the reply, then completes the
 * request and hands it to the log agent. The body carries no field tags, so the order of the reads
 * is the format: moving or dropping one shifts every field after it. The reply is written before
 * the destination is resolved, so a failure in the later steps comes too late to change it.
 */
#include "KxDALTDynamicLogV6Ex.h"

#include <cstdint>
#include <string>

#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxDALTHeader.h"
#include "KxDALTLogSteps.h"
#include "KxDALTRequest.h"
#include "KxDynamicLogRequest.h"

int KxDALTDynamicLogV6Ex::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  m_connection->readLogRequest();
  KxDynamicLogRequest request;
  unsigned char sources = 0, records = 0;
  stream >> sources >> records;
  // The byte is a bit set, so both flags below can be true for one message.
  request.m_logSources = sources;
  request.setIsProtoLogReq((sources & KxDynamicLogRequest::eProtocolLog) != 0);
  request.setIsEnhancedLogReq((sources & KxDynamicLogRequest::eEnhancedLog) != 0);
  std::string text;
  // `text` is reused for several fields, so each value must reach its setter before the next read.
  KxDALTLogSteps::ReadSignedText(stream, text, false);
  request.SetClientHostName(text);
  KxInetAddress address;
  request.setSourceAddress(KxDALTRequest::RecieveIpAddress(stream, address));
  request.setDestAddress(KxDALTRequest::RecieveIpAddress(stream, address));
  request.setSrcServerAddress(KxDALTRequest::RecieveIpAddress(stream, address));
  std::int32_t time = 0;
  std::int16_t disposition = 0;
  stream >> time >> disposition;
  request.setTime(time);
  // Read as signed 16 bits and widened with its sign: 0xFFFF arrives as -1, not as 65535.
  request.setDisposition(static_cast<KxLogRequest::DISPOSITION>(static_cast<std::int32_t>(disposition)));
  KxDALTLogSteps::ReadSignedText(stream, text, false);
  request.setUrl(text);
  std::uint16_t port = 0, protocolId = 0;
  stream >> port >> protocolId;
  request.SetPort(port);
  request.SetProtocolID(protocolId);
  KxDALTLogSteps::ReadSignedText(stream, text, false);
  request.SetProtocol(text);
  // The name has to be read even for HTTP, to keep the stream in step; only then is it replaced by
  // an empty one.
  if (static_cast<short>(protocolId) == KxDALTLogSteps::HttpProtocolId()) request.SetProtocol(KxWString());
  KxDALTLogSteps::ReadSignedText(stream, request.m_method, false);
  KxDALTLogSteps::ReadSignedText(stream, request.m_contentType, false);
  std::uint16_t category = 0, tftCode = 0;
  unsigned char reason = 0, direction = 0;
  std::int64_t sent = 0, received = 0;
  std::int32_t duration = 0, scanDuration = 0, role = 0;
  stream >> category >> reason >> direction >> sent >> received >> duration >> tftCode;
  request.setCategory(category);
  request.m_categoryReason = reason;
  request.m_networkDirection = static_cast<KxDynamicLogRequest::NETWORK_DIRECTION>(direction);
  request.m_bytesSent64 = static_cast<std::uint64_t>(sent);
  request.m_bytesReceived64 = static_cast<std::uint64_t>(received);
  request.m_durationMilliSeconds = static_cast<std::uint32_t>(duration);
  request.m_TFTCode = static_cast<std::int16_t>(tftCode);
  KxDALTLogSteps::ReadSignedText(stream, request.m_fileName, false);
  stream >> scanDuration;
  request.m_scanDuration = static_cast<std::uint32_t>(scanDuration);
  KxDALTLogSteps::ReadSignedText(stream, request.m_policyName, false);
  stream >> role;
  request.SetRole(static_cast<std::uint32_t>(role));
  KxDALTLogSteps::ReadSignedText(stream, text, false);
  request.setUsername(text);
  // The count came in the second byte of the body, but the records themselves follow the last
  // fixed field.
  request.ReadExtendedLogRecordsNoDecode(records, stream);
  KxDALTLogSteps::Reply(stream, header);
  KxDALTLogSteps::ResolveDestination(request, *m_connection);
  KxDALTLogSteps::SetOverrideAddress(request);
  // Must stay last, so that the log agent receives the resolved destination and the override
  // address.
  KxDALTLogSteps::Hand(request, *m_connection);
  return KxDALTHeader::DALT_NO_ERROR;
}
