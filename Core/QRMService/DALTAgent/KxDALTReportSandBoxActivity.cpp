/*
 * Decodes one sandbox report into a local log request, then replies and queues it. The fields
 * carry no tags, so the order of the reads is the message format, and moving one shifts the
 * meaning of all that follow.
 */
#include "KxDALTReportSandBoxActivity.h"

#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

#include "KxBStream.h"
#include "KxDALTConnection.h"
#include "KxDALTHeader.h"
#include "KxDALTLogSteps.h"
#include "KxDALTRequest.h"
#include "KxExtendedThreatInfoLog.h"
#include "KxSandBoxLogRequest.h"

int KxDALTReportSandBoxActivity::handleRequest(KxBStream& stream, KxDALTHeader& header) {
  m_connection->readLogRequest();
  KxSandBoxLogRequest request;
  std::int32_t daltTime = 0, threatTime = 0;
  stream >> daltTime >> threatTime;
  request.setDALTTime(daltTime);
  request.setQueryThreatTime(threatTime);
  std::string text;
  KxDALTLogSteps::ReadSignedText(stream, text, false);
  request.setSessionID(text);
  std::uint16_t sequence = 0, protocolId = 0;
  stream >> sequence >> protocolId;
  request.setSeqNum(sequence);
  request.setProtocolID(protocolId);
  KxDALTLogSteps::ReadSignedText(stream, text, false);
  request.setHttpMethod(text);
  KxInetAddress address;
  // Separate statements fix the read order as source, destination, proxy; as arguments of one call
  // they could be evaluated in another order.
  request.setSourceAddress(KxDALTRequest::RecieveIpAddress(stream, address));
  request.setDestAddress(KxDALTRequest::RecieveIpAddress(stream, address));
  request.setProxyAddress(KxDALTRequest::RecieveIpAddress(stream, address));
  std::uint16_t returnCode = 0, fileType = 0;
  std::uint64_t fileSize = 0;
  stream >> returnCode >> fileType >> fileSize;
  request.setReturnCode(returnCode);
  request.setCCAFileType(fileType);
  request.setFileSize(fileSize);
  KxDALTLogSteps::ReadSignedText(stream, text, false);
  request.setFileUrl(text);
  KxDALTLogSteps::ReadSignedText(stream, text, false);
  request.setFileName(text);
  KxDALTLogSteps::ReadSignedText(stream, text, false);
  request.setFileHash(text);
  KxDALTLogSteps::ReadSignedText(stream, text, false);
  request.setArchiveName(text);
  KxDALTLogSteps::ReadSignedText(stream, text, false);
  request.setUserPath(text);
  KxDALTLogSteps::ReadSignedText(stream, text, false);
  request.setClusterId(text);
  unsigned char uploaded = 0, extend = 0;
  stream >> uploaded >> extend;
  request.setUploadedFile(uploaded);
  request.setExtendFlag(extend);
  // Only the value 1 announces a threat block. Any other value is stored as the flag, but no
  // further bytes are read.
  if (extend == 1) {
    request.SetExtendedThreatInfoLog(boost::make_shared<KxExtendedThreatInfoLog>());
    request.ReadExtendedThreatInfoLog(stream);
  }
  // An exception from a read above skips both calls, so a truncated report is neither answered nor
  // queued.
  KxDALTLogSteps::Reply(stream, header);
  KxDALTLogSteps::Hand(request, *m_connection);
  return KxDALTHeader::DALT_NO_ERROR;
}
