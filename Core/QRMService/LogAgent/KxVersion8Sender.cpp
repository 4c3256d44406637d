/*
 * Writes a sandbox request as a version-8 record. The fields go into a local string in a fixed
 * order, which a reader must follow because nothing in the record names them; then the four header
 * bytes and the string go to the caller's stream. Buffer and stream belong to the call, so nothing
 * carries over to the next record.
 */
#include "KxVersion8Sender.h"

#include <cstdint>

#include "KxBStream.h"
#include "KxDALTRequest.h"
#include "KxLogRecordSizeException.h"
#include "KxLogString.h"
#include "KxSandBoxLogRequest.h"
#include "KxStringDevice.h"

void KxVersion8Sender::send(KxBStream*, KxLogRequest&) {}

void KxVersion8Sender::send(KxBStream* stream, KxSandBoxLogRequest& request) {
  std::string body;
  KxStringDevice device(body);
  KxBStream out(device);
  out << static_cast<std::uint32_t>(request.getQueryThreatTime());
  KxLogString::Write(out, request.getSessionID());
  out << request.getSeqNum() << request.getProtocolID();
  KxLogString::Write(out, request.getHttpMethod());
  KxDALTRequest::SendIpAddress(request.getSourceAddress(), out);
  KxDALTRequest::SendIpAddress(request.getDestAddress(), out);
  KxDALTRequest::SendIpAddress(request.getProxyAdddress(), out);
  out << request.getReturnCode() << request.getCCAFileType() << request.getFileSize();
  KxLogString::Write(out, request.getFileUrl());
  KxLogString::Write(out, request.getFileName());
  KxLogString::Write(out, request.getFileHash());
  KxLogString::Write(out, request.getArchiveName());
  KxLogString::Write(out, request.getUserPath());
  KxLogString::Write(out, request.getClusterId());
  out << request.getUploadedFile() << request.getExtendFlag();
  // Any value other than 1 is sent as it is, with no threat information after it.
  if (request.getExtendFlag() == 1) {
    // A flag without a record sends empty threat information, so the
    // server still finds the fields the flag announces.
    const ExtendedThreatInfoLogPtr_t& threat = request.GetExtendedThreatInfoLog();
    if (threat) {
      threat->WriteStream(out);
    } else {
      KxExtendedThreatInfoLog().WriteStream(out);
    }
  }
  out << "\r\n";
  // The size is taken from the string, so buffered bytes must reach it first.
  out.Flush();

  // The header is two 16-bit numbers, 4 bytes, so the largest body that passes has 65,531 bytes.
  const std::size_t total = body.size() + 4;
  if (total > 65535) throw KxLogRecordSizeException(total);
  *stream << std::uint16_t{8} << static_cast<std::uint16_t>(total);
  stream->Write(body.data(), body.size());
}
